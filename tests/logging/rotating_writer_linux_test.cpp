#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include "logging/rotating_writer.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Failure injection for directory listings. Once a folder is armed, every
// readdir on it after its first entry fails with the armed error, as a
// listing does when the folder is removed meanwhile (ENOENT), the disk fails
// (EIO) or access is taken away.
namespace readdirFault {
std::mutex mu;
std::string folder;  // empty: off
int error = 0;
std::map<DIR*, bool> gaveEntry;

void arm(const fs::path& dir, int err) {
  std::lock_guard lock(mu);
  folder = fs::canonical(dir).string();
  error = err;
  gaveEntry.clear();
}
void disarm() {
  std::lock_guard lock(mu);
  folder.clear();
}
std::string folderOf(DIR* d) {
  char buf[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(::dirfd(d));
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}
}  // namespace readdirFault

// Interposes the C library's readdir for this test program; the standard
// library's directory iterator reads through it.
extern "C" struct dirent* readdir(DIR* d) {
  using Fn = struct dirent* (*)(DIR*);
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "readdir"));
  struct dirent* entry = real(d);
  std::lock_guard lock(readdirFault::mu);
  if (readdirFault::folder.empty() || readdirFault::folderOf(d) != readdirFault::folder) return entry;
  bool& gave = readdirFault::gaveEntry[d];
  if (gave) {
    errno = readdirFault::error;
    return nullptr;
  }
  if (entry != nullptr && std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) gave = true;
  return entry;
}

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

TEST(CleanupTest, FolderThatFailsMidListingIsSkippedAndRetried) {
  struct Case {
    const char* name;
    int error;
  } cases[] = {{"removed meanwhile", ENOENT}, {"read error", EIO}, {"access taken away", EACCES}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    testsupport::FakeClock clock;
    const fs::path log = dir / "app.log";
    std::vector<fs::path> ancient;
    for (int day = 1; day <= 4; ++day) {
      ancient.push_back(dir / ("app-2001-01-0" + std::to_string(day) + "T00-00-00.000.log"));
      std::ofstream(ancient.back()) << "old\n";
    }
    logging::RotatingWriter w({log, 100, 10, 7, false, &clock});

    readdirFault::arm(dir.path(), c.error);
    ASSERT_TRUE(w.write("x\n"));  // the first write starts a clean-up
    w.waitForCleanup();
    readdirFault::disarm();

    // The writer lives on, and the next clean-up finishes the job.
    ASSERT_TRUE(w.write(std::string(99, 'y')));  // rotates
    w.waitForCleanup();
    for (const auto& p : ancient) EXPECT_FALSE(fs::exists(p)) << p;
    w.close();
  }
}

}  // namespace
