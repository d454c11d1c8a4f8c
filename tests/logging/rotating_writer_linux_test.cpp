#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "logging/rotating_writer.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The permission bits in octal ("600"), or "missing".
std::string modeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return "missing";
  char buf[8];
  std::snprintf(buf, sizeof buf, "%o", static_cast<unsigned>(st.st_mode & 07777));
  return buf;
}

// Sets a permissive umask for the test, so that a file created with the
// default mode comes out readable by others.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t m) : old_(::umask(m)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(BackupModeTest, BackupsAreOwnerOnlyLikeTheLiveLog) {
  ScopedUmask umask(022);
  struct Case {
    const char* name;
    bool compress;
    bool staleGzip;  // a world-readable .gz left by an interrupted compression
    const char* suffix;
  } cases[] = {
      {"compressed", true, false, ".log.gz"},
      {"compressed over a stale file", true, true, ".log.gz"},
      {"uncompressed", false, false, ".log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    testsupport::FakeClock clock;
    const fs::path log = dir / "app.log";
    if (c.staleGzip) {
      const fs::path plain = dir / logging::RotatingWriter::backupName(log, clock.now() - 1h);
      std::ofstream(plain) << "old\n";
      fs::path gz = plain;
      gz += ".gz";
      std::ofstream(gz) << "half";
      ::chmod(gz.c_str(), 0644);
      ::chmod(plain.c_str(), 0600);
    }
    logging::RotatingWriter w({log, 100, 5, 7, c.compress, &clock});
    ASSERT_TRUE(w.write(std::string(60, 'a')));
    clock.advance(1s);
    ASSERT_TRUE(w.write(std::string(60, 'b')));  // rotates
    w.waitForCleanup();
    w.close();
    int backups = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      const std::string name = e.path().filename().string();
      if (name == "app.log") {
        EXPECT_EQ(modeOf(e.path()), "600") << name;
        continue;
      }
      ASSERT_TRUE(name.ends_with(c.suffix)) << name;
      EXPECT_EQ(modeOf(e.path()), "600") << name;
      ++backups;
    }
    EXPECT_EQ(backups, c.staleGzip ? 2 : 1);
  }
}

}  // namespace
