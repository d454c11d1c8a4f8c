/*
 * Checks the JSON lines a Logger produces, how level text is parsed and filtered, how InitLogger
 * chooses and opens its file, and how RotatingWriter names, rotates, compresses and prunes
 * backups. Formatting and level filtering are read back from an in-memory sink, while the writer
 * and InitLogger tests use real files in a temporary folder. Pruning and compression run apart
 * from the write that starts them, so a test has to call waitForCleanup or close before it looks
 * at the folder.
 */
#include "logging/logger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/fs.h"
#include "base/known_folders.h"
#include "config/config.h"
#include "logging/rotating_writer.h"
#include "support/fake_clock.h"
#include "support/memory_log.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;

namespace {

using testsupport::MemoryLog;

// getline drops the terminator and adds no empty element after a final newline, so "a\nb\n" gives
// 2 and the size equals the number of log entries.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A file that can't be read comes back as an empty string, so it shows up as a failed comparison
// or a line count of 0.
std::string slurp(const std::filesystem::path& p) {
  return base::readFile(p).value_or("");
}

TEST(LoggerTest, LineFormatIsBinding) {
  testsupport::FakeClock clock(base::WallTime(std::chrono::sys_days{std::chrono::year{2024} / 3 / 5}) + 13h + 4min +
                               5s + 250ms);
  auto sink = std::make_shared<MemoryLog>();
  logging::Logger log(sink, logging::Level::Debug, &clock);
  // The input covers each kind of escaping: a quote, a newline, a backslash, a tab, the control
  // byte 0x01 and the byte 0xff, which is not valid UTF-8 and has to come out as U+FFFD. The last
  // field reuses the built-in key "level" and must be written as a second "level", not merged or
  // dropped.
  log.info("hello \"x\"\n", {logging::String("path", "C:\\a\tb\x01\xff"), logging::Int("n", -3),
                             logging::Bool("ok", true), logging::Duration("backoff", 72500ms),
                             logging::Error(base::Error("boom")), logging::String("level", "again")});
  const std::string line = sink->text();
  // Fatal on purpose, because back() on an empty string is undefined.
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line per entry";

  // The timestamp is written in local time, so the expected text is built with the same conversion
  // instead of a literal; the test then holds in whatever time zone it runs.
  const std::string ts = base::formatRFC3339(base::Time::localFromWall(clock.now()));
  // Key order is part of the format: level, ts, caller and msg come first, then the fields in call
  // order. The duration of 72500ms appears as the plain number 72.5, in seconds.
  const std::string want = std::string("{\"level\":\"info\",\"ts\":\"") + ts +
                           "\",\"caller\":\"logging/logger_test.cpp:" + "LINE" +
                           "\",\"msg\":\"hello \\\"x\\\"\\n\",\"path\":\"C:\\\\a\\tb\\u0001\ufffd\",\"n\":-3,"
                           "\"ok\":true,\"backoff\":72.5,\"error\":\"boom\",\"level\":\"again\"}\n";
  // The caller's line number is the only part that moves with edits.
  const auto callerStart = line.find("logger_test.cpp:") + std::string("logger_test.cpp:").size();
  const auto callerEnd = line.find('"', callerStart);
  std::string normalised = line;
  normalised.replace(callerStart, callerEnd - callerStart, "LINE");
  EXPECT_EQ(normalised, want);
}

TEST(LoggerTest, LocalTimestampCarriesOffset) {
  // 1709643845 is 13:04:05 UTC on that day; the offset of 7200 seconds moves the clock reading to
  // 15:04:05 and is printed as +02:00. A zero fraction prints no decimals.
  const base::Time t{1709643845, 0, 2 * 3600};
  EXPECT_EQ(base::formatRFC3339(t), "2024-03-05T15:04:05+02:00");
}

TEST(LoggerTest, LevelSelection) {
  // Surrounding blanks and letter case are ignored and "warning" is accepted for Warn. Empty or
  // unknown text falls back to Info rather than failing.
  struct Case {
    const char* text;
    logging::Level want;
  } cases[] = {{"debug", logging::Level::Debug}, {"WARNING ", logging::Level::Warn}, {" warn", logging::Level::Warn},
               {"Error", logging::Level::Error}, {"", logging::Level::Info},         {"verbose", logging::Level::Info}};
  for (const auto& c : cases) EXPECT_EQ(logging::parseLevel(c.text), c.want) << c.text;

  auto sink = std::make_shared<MemoryLog>();
  logging::Logger log(sink, logging::Level::Warn);
  log.debug("d");
  log.info("i");
  log.warn("w");
  log.error("e");
  EXPECT_EQ(lines(sink->text()).size(), 2u);
  EXPECT_FALSE(logging::Logger().enabled(logging::Level::Error)) << "a default logger discards";
}

TEST(LoggerTest, ConcurrentEntriesNeverInterleave) {
  testsupport::TempDir dir;
  auto writer = std::make_shared<logging::RotatingWriter>(logging::RotatingWriter::Options{dir / "t.log"});
  logging::Logger log(writer, logging::Level::Info);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while earlier threads are still running;
    // the logger is shared by reference, which is what the test is about.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i)
        log.info("entry", {logging::Int("thread", t), logging::String("pad", std::string(100, 'x'))});
    });
  }
  for (auto& th : threads) th.join();
  // All threads are joined before the writer is closed, and the file is read only after that. 4
  // threads times 200 entries must give 800 lines; a torn or merged entry would change the count
  // or fail to parse as JSON.
  writer->close();
  const auto all = lines(slurp(dir / "t.log"));
  ASSERT_EQ(all.size(), 800u);
  for (const auto& l : all) EXPECT_TRUE(nlohmann::json::accept(l)) << l;
}

TEST(InitLoggerTest, PathChoiceAndAnnouncement) {
  testsupport::TempDir dir;
  // Both variables point at the same folder so that one expected path serves Windows, which uses
  // AppData, and Linux, which uses XDG_DATA_HOME.
  testsupport::ScopedEnv appData("AppData", (dir / "appdata").string());
  testsupport::ScopedEnv xdg("XDG_DATA_HOME", (dir / "appdata").string());
  const std::string defaultPath = logging::DefaultLogPath();
  EXPECT_EQ(defaultPath, base::joinPath({(dir / "appdata").string(), "Telvix", "logs", "telvix.log"}));

  config::Config cfg;
  // A path of blanks counts as not set, so InitLogger has to fall back to the default path.
  cfg.LogFilePath = "   ";
  cfg.LogLevel = "debug";
  auto res = logging::InitLogger(cfg);
  ASSERT_TRUE(res) << res.error().message();
  res->close();
  const auto entries = lines(slurp(base::pathFromUTF8(defaultPath)));
  ASSERT_EQ(entries.size(), 1u);
  auto j = nlohmann::json::parse(entries[0]);
  EXPECT_EQ(j["msg"], "logger initialized");
  EXPECT_EQ(j["path"], defaultPath);
  // The announcement's own "level" field repeats the key.
  EXPECT_NE(entries[0].find("\"path\":"), std::string::npos);
  // Searched as text because a parsed object keeps just one value per key, and "level" occurs
  // twice in this line. The closing brace in the pattern also pins the field to the end.
  EXPECT_NE(entries[0].rfind("\"level\":\"debug\"}"), std::string::npos);
}

TEST(InitLoggerTest, WarnLevelSuppressesAnnouncementAndBadDirFails) {
  testsupport::TempDir dir;
  config::Config cfg;
  // Neither "sub" nor "deeper" exists yet, so InitLogger has to create the whole chain.
  cfg.LogFilePath = (dir / "sub" / "deeper" / "x.log").string();
  cfg.LogLevel = "WARNING ";
  auto res = logging::InitLogger(cfg);
  ASSERT_TRUE(res);
  res->logger.info("not written");
  res->logger.warn("written");
  res->close();
  const auto entries = lines(slurp(dir / "sub" / "deeper" / "x.log"));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_NE(entries[0].find("written"), std::string::npos);

  // A regular file stands where the log folder would have to be, so creating that folder must
  // fail.
  std::ofstream(dir / "file").put('x');
  cfg.LogFilePath = (dir / "file" / "x.log").string();
  auto bad = logging::InitLogger(cfg);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("create log dir: ")) << bad.error().message();
}

TEST(InitLoggerTest, HugeLimitsNeitherOverflowNorDeleteBackups) {
  // The first values whose byte count or millisecond age overflows, and
  // the largest ones. An overflowing age wrapped into a cut-off in the
  // future and deleted every backup.
  constexpr std::int64_t firstHugeMB = INT64_MAX / (1024 * 1024) + 1;
  // The division rounds down, so adding one gives the smallest count that no longer fits. For the
  // size above that is 2^43 MB, and 2^43 times 2^20 is 2^63, one more than INT64_MAX.
  constexpr std::int64_t firstHugeDays = INT64_MAX / (24LL * 3600 * 1000) + 1;
  struct Case {
    const char* name;
    std::int64_t sizeMB;
    std::int64_t backups;
    std::int64_t ageDays;
  } cases[] = {
      {"size just past the limit", firstHugeMB, 3, 7},   {"largest size", INT64_MAX, 3, 7},
      {"age just past the limit", 10, 3, firstHugeDays}, {"largest age", 10, 3, INT64_MAX},
      {"all largest", INT64_MAX, INT64_MAX, INT64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const auto logFile = dir / "app.log";
    // InitLogger is given no fake clock, so the backup is dated from the system clock. At one day
    // old it is within the smallest age limit in the table, 7 days.
    const auto yesterday = dir / logging::RotatingWriter::backupName(logFile, std::chrono::system_clock::now() - 24h);
    std::ofstream(yesterday) << "kept\n";
    config::Config cfg;
    cfg.LogFilePath = logFile.string();
    cfg.LogMaxSizeMB = c.sizeMB;
    cfg.LogMaxBackups = c.backups;
    cfg.LogMaxAgeDays = c.ageDays;
    auto res = logging::InitLogger(cfg);
    ASSERT_TRUE(res);
    res->logger.info("entry");
    res->close();  // waits for the clean-up the first write started
    // The two lines are InitLogger's own announcement and "entry".
    EXPECT_EQ(lines(slurp(logFile)).size(), 2u);
    EXPECT_TRUE(std::filesystem::exists(yesterday)) << "a day-old backup is young enough";
  }
}

TEST(RotatingWriterTest, BackupNameLayout) {
  const auto t = base::WallTime(std::chrono::sys_days{std::chrono::year{2024} / 3 / 5}) + 13h + 4min + 5s + 7ms;
  // The folder is dropped, the time goes between stem and extension, hyphens replace the colons
  // that Windows forbids in file names, and 7ms is padded to 007.
  EXPECT_EQ(logging::RotatingWriter::backupName("/x/telvix.log", t), "telvix-2024-03-05T13-04-05.007.log");
}

class RotationTest : public ::testing::Test {
 protected:
  // Skips the live log. Since ".log.gz" does not end in ".log", plain and compressed backups are
  // counted separately.
  std::size_t count(const std::string& suffix) {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      const std::string name = e.path().filename().string();
      if (name != "app.log" && name.ends_with(suffix)) ++n;
    }
    return n;
  }
  testsupport::TempDir dir;
  // Moved by hand between writes so that two rotations don't share a timestamp. As a fixture
  // member it outlives the writers that hold its address.
  testsupport::FakeClock clock;
};

TEST_F(RotationTest, KeepsNewestBackupsAndRefusesHugeEntry) {
  // The limit here is in bytes, unlike the megabytes in Config. Two lines of 60 make 120, above
  // 100, so the second and third writes each rotate first.
  logging::RotatingWriter w({dir / "app.log", 100, 1, 7, false, &clock});
  const std::string line(60, 'a');
  ASSERT_TRUE(w.write(line));
  clock.advance(1s);
  ASSERT_TRUE(w.write(line));  // rotation 1
  clock.advance(1s);
  ASSERT_TRUE(w.write(line));  // rotation 2
  w.waitForCleanup();
  EXPECT_EQ(count(".log"), 1u) << "only the newest backup is kept";
  EXPECT_EQ(slurp(dir / "app.log"), line);
  auto big = w.write(std::string(101, 'b'));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "write length 101 exceeds maximum file size 100");
  w.close();
}

TEST_F(RotationTest, AppendsToExistingFileAndCompressesBackups) {
  { std::ofstream(dir / "app.log", std::ios::binary) << "old\n"; }
  logging::RotatingWriter w({dir / "app.log", 100, 3, 7, true, &clock});
  ASSERT_TRUE(w.write("new\n"));
  EXPECT_EQ(slurp(dir / "app.log"), "old\nnew\n");
  clock.advance(1s);
  // The file already holds 4 + 4 bytes; 98 more would make 106, above the limit of 100, so this
  // write turns the old content into a backup.
  ASSERT_TRUE(w.write(std::string(98, 'c')));
  w.waitForCleanup();
  EXPECT_EQ(count(".log.gz"), 1u);
  EXPECT_EQ(count(".log"), 0u);
  w.close();
}

TEST_F(RotationTest, DeletesBackupsOlderThanMaxAge) {
  {
    std::ofstream(dir / "app-2001-01-01T00-00-00.000.log") << "ancient\n";
    std::ofstream(dir / "app-not-a-time.log") << "not ours\n";
  }
  // Up to 5 backups are allowed, so the count limit can't explain the deletion and only age can.
  // The second file has no readable time in its name, is not taken for a backup and must survive.
  logging::RotatingWriter w({dir / "app.log", 100, 5, 7, false, &clock});
  ASSERT_TRUE(w.write("x\n"));
  w.waitForCleanup();
  EXPECT_FALSE(std::filesystem::exists(dir / "app-2001-01-01T00-00-00.000.log"));
  EXPECT_TRUE(std::filesystem::exists(dir / "app-not-a-time.log"));
  w.close();
}

}  // namespace
