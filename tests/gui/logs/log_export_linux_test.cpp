// The archives are read back with libarchive, which the Windows build does
// not have (the writer itself is tested on both, in zip_writer_test.cpp).
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "base/fs.h"
#include "gui/logs/log_export.h"
#include "gui/qt_env.h"
#include "support/fake_clock.h"
#include "support/memory_log.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One entry as its archive header describes it: mtime is in Unix seconds and perm holds the
// permission bits alone.
struct ArchivedFile {
  std::string name;
  std::int64_t size = 0;
  std::int64_t mtime = 0;
  unsigned perm = 0;
  std::string content;
};

// The archive read back through libarchive.
std::vector<ArchivedFile> readZip(const fs::path& zip) {
  std::vector<ArchivedFile> out;
  struct archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  EXPECT_EQ(archive_read_open_filename(a, zip.c_str(), 10240), ARCHIVE_OK) << archive_error_string(a);
  struct archive_entry* e = nullptr;
  // Ends at the end of the archive and on an error alike, so a damaged archive shows up as missing
  // entries in the caller's comparison.
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    // libarchive reuses the entry for the next header, so everything needed is copied out now.
    ArchivedFile f{archive_entry_pathname(e), archive_entry_size(e), archive_entry_mtime(e), archive_entry_perm(e), {}};
    char buf[8192];
    // archive_read_data returns the bytes read, 0 at the end of the entry and a negative value on
    // failure; the last two both end the loop.
    for (la_ssize_t n; (n = archive_read_data(a, buf, sizeof buf)) > 0;) f.content.append(buf, static_cast<size_t>(n));
    out.push_back(std::move(f));
  }
  archive_read_free(a);
  return out;
}

// The compression method of every local file header (0 is stored).
std::vector<int> zipMethods(const fs::path& zip) {
  const std::string bytes = *base::readFile(zip);
  std::vector<int> methods;
  // A local header starts with this signature, followed by two bytes of version and two of flags,
  // which puts the little-endian method at offset 8. Bytes 08 00 would read as 8, deflate. The
  // search runs over the raw bytes, so file contents in these tests must not hold the signature
  // themselves.
  for (auto pos = bytes.find("PK\x03\x04"); pos != std::string::npos; pos = bytes.find("PK\x03\x04", pos + 4)) {
    methods.push_back(static_cast<unsigned char>(bytes[pos + 8]) | static_cast<unsigned char>(bytes[pos + 9]) << 8);
  }
  return methods;
}

// The time is set last because writing the text sets it to now. The temporary stream is closed at
// the end of its statement, so no late flush can change the time again.
void writeFile(const fs::path& p, const std::string& text, unsigned perm, std::int64_t unixSec) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(p, static_cast<fs::perms>(perm));
  const auto sys = std::chrono::system_clock::time_point(std::chrono::seconds(unixSec));
  fs::last_write_time(p, std::chrono::file_clock::from_sys(sys));
}

// Answers the destination dialog with a preset path, or as cancelled when destination is empty.
// Errors and infos go into one list with a prefix, so a test checks the kind, the number and the
// order of messages together.
class FakePrompts final : public gui::ExportPrompts {
 public:
  std::optional<fs::path> ChooseDestination(const std::string& suggested) override {
    suggestions.push_back(suggested);
    return destination;
  }
  void ShowError(const std::string& text) override { shown.push_back("error: " + text); }
  void ShowInfo(const std::string& title, const std::string& text) override {
    shown.push_back("info: " + title + ": " + text);
  }
  std::optional<fs::path> destination;
  std::vector<std::string> suggestions, shown;
};

// A log folder as the logger leaves it after a few rotations, with
// neighbours that are not part of the log.
class LogExportTest : public ::testing::Test {
 protected:
  // Also called again by the failure test for each case, so it has to work over an existing tree:
  // create_directories accepts folders that are there and writeFile truncates.
  void SetUp() override {
    fs::create_directories(logs);
    writeFile(logs / "telvix.log", "{\"level\":\"info\",\"msg\":\"current\"}\n", 0600, 1700000300);
    writeFile(logs / "telvix.log.old", "older copy\n", 0640, 1700000200);
    writeFile(logs / "telvix-2026-12-15T10-00-00.000.log.gz", std::string("\x1f\x8b gz bytes", 11), 0600, 1700000100);
    writeFile(logs / "telvix-2026-12-14T09-59-58.250.log", "rotated backup\n", 0600, 1700000000);
    writeFile(logs / "telvix-notes.log", "not a backup\n", 0644, 1700000000);
    writeFile(logs / "other.txt", "unrelated\n", 0644, 1700000000);
    // A folder whose name begins like the log's, to show that matching the name is not enough to
    // enter the archive.
    fs::create_directories(logs / "telvix.log.d");
    cfg.LogFilePath = base::utf8FromPath(logs / "telvix.log");
    prompts->destination = dir / "out.zip";
    deps.prompts = prompts;
    deps.log = testsupport::memoryLogger(memlog);
    deps.clock = &clock;
    // Both hooks run their task inline, so the export and its message are finished when
    // exportLogsWith returns.
    deps.spawn = [](std::function<void()> fn) { fn(); };
    deps.post = [](std::function<void()> fn) { fn(); };
  }

  testsupport::TempDir dir;
  fs::path logs = dir / "Telvix" / "logs";
  config::Config cfg;
  std::shared_ptr<FakePrompts> prompts = std::make_shared<FakePrompts>();
  std::shared_ptr<testsupport::MemoryLog> memlog = std::make_shared<testsupport::MemoryLog>();
  testsupport::FakeClock clock;
  gui::ExportDeps deps;
};

TEST_F(LogExportTest, TheZipHoldsTheLogItsSiblingsAndItsBackupsStored) {
  gui::exportLogsWith(deps, cfg);
  EXPECT_EQ(prompts->shown, std::vector<std::string>{"info: Export Logs: Logs exported successfully."});
  ASSERT_EQ(prompts->suggestions.size(), 1u);
  const std::string local = base::formatRFC3339(base::Time::localFromWall(clock.now()));
  // The name is cut from the local time in RFC 3339 form: 2026-12-16T01:02:03 gives
  // telvix-logs-20261216-010203.zip.
  EXPECT_EQ(prompts->suggestions[0], "telvix-logs-" + local.substr(0, 4) + local.substr(5, 2) + local.substr(8, 2) +
                                         "-" + local.substr(11, 2) + local.substr(14, 2) + local.substr(17, 2) +
                                         ".zip");

  const auto files = readZip(dir / "out.zip");
  std::vector<std::string> names;
  for (const auto& f : files) names.push_back(f.name);
  // The log, the files named like it with a suffix, then the rotated
  // backups oldest first; no folder and nothing else of the folder.
  EXPECT_EQ(names, (std::vector<std::string>{"telvix.log", "telvix.log.old", "telvix-2026-12-14T09-59-58.250.log",
                                             "telvix-2026-12-15T10-00-00.000.log.gz"}));
  for (const auto& f : files) {
    // Works as a path because the archived names carry no folder part.
    const fs::path src = logs / f.name;
    EXPECT_EQ(f.content, *base::readFile(src)) << f.name;
    EXPECT_EQ(f.size, static_cast<std::int64_t>(fs::file_size(src))) << f.name;
    EXPECT_EQ(f.perm, static_cast<unsigned>(fs::status(src).permissions())) << f.name;
  }
  // Stops the test before the fixed indexes below could reach past the end.
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[0].mtime, 1700000300);
  EXPECT_EQ(files[1].mtime, 1700000200);
  // The one file with group access among the four, which shows that the permissions are taken from
  // each file and not set alike for all.
  EXPECT_EQ(files[1].perm, 0640u);
  EXPECT_EQ(files[3].mtime, 1700000100);
  // Four headers, each with method 0: the contents are stored and not compressed.
  EXPECT_EQ(zipMethods(dir / "out.zip"), std::vector<int>(4, 0));
  EXPECT_EQ(static_cast<unsigned>(fs::status(dir / "out.zip").permissions()), 0600u)
      << "the archive is as private as the logs";
}

// A backup is the log's stem, a dash, a time with dashes in place of colons and exactly three
// digits of milliseconds, then the log's extension and optionally .gz. Colons, missing or
// four-digit milliseconds, another extension or another stem are refused.
TEST_F(LogExportTest, BackupNames) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"telvix-2024-03-05T13-04-05.123.log", true},   {"telvix-2024-03-05T13-04-05.123.log.gz", true},
      {"telvix-2024-03-05T13:04:05.123.log", false},  {"telvix-2024-03-05T13-04-05.log", false},
      {"telvix-2024-03-05T13-04-05.123.txt", false},  {"other-2024-03-05T13-04-05.123.log", false},
      {"telvix-2024-03-05T13-04-05.1234.log", false}, {"telvix.log", false},
  };
  for (const auto& [name, backup] : cases) EXPECT_EQ(gui::isRotatedBackup(name, "telvix.log"), backup) << name;
  // A log name without an extension leaves nothing to expect after the milliseconds.
  EXPECT_TRUE(gui::isRotatedBackup("app-2024-03-05T13-04-05.123", "app"));
}

TEST_F(LogExportTest, FailuresAreShownAndNeverReportedAsSuccess) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string shownPrefix;
  };
  const std::vector<Case> cases = {
      {"the destination's folder is missing", [&] { prompts->destination = dir / "missing" / "out.zip"; },
       "error: create log archive: "},
      {"the destination is a folder, so the finished archive cannot replace it",
       [&] {
         // The inner folder makes the destination non-empty, and its survival is checked after the
         // loop.
         fs::create_directories(dir / "taken.zip" / "inside");
         prompts->destination = dir / "taken.zip";
       },
       "error: close log archive: "},
      {"the log folder cannot be listed",
       [&] { cfg.LogFilePath = base::utf8FromPath(dir / "no-such-folder" / "telvix.log"); },
       "error: read log dir: open "},
  };
  for (const auto& c : cases) {
    // Restores the destination and the log path changed by the case before, and connects deps.log
    // to the current memlog.
    SetUp();
    prompts->shown.clear();
    c.arrange();
    gui::exportLogsWith(deps, cfg);
    ASSERT_EQ(prompts->shown.size(), 1u) << c.name;
    EXPECT_TRUE(prompts->shown[0].starts_with(c.shownPrefix)) << c.name << ": " << prompts->shown[0];
    EXPECT_EQ(memlog->count("log export failed"), 1) << c.name;
    // A fresh log keeps the expected count at 1 for each case; the next SetUp puts it into use.
    memlog = std::make_shared<testsupport::MemoryLog>();
    cfg = config::Config();
  }
  EXPECT_TRUE(fs::is_directory(dir / "taken.zip" / "inside")) << "a failed export replaces nothing";
  // Looks at the top folder, where the destination of the second case lies.
  for (const auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << "no half-written archive is left behind";
  }
}

TEST_F(LogExportTest, ACancelledDestinationEndsSilently) {
  prompts->destination.reset();
  gui::exportLogsWith(deps, cfg);
  EXPECT_TRUE(prompts->shown.empty());
  EXPECT_FALSE(fs::exists(dir / "out.zip"));
}

// Holds back both tasks and runs them by hand: nothing is written before the work runs, nothing is
// shown after it, and the message comes with the outcome.
TEST_F(LogExportTest, TheOutcomeArrivesOnThePostedTaskOnly) {
  std::function<void()> work, outcome;
  deps.spawn = [&](std::function<void()> fn) { work = std::move(fn); };
  deps.post = [&](std::function<void()> fn) { outcome = std::move(fn); };
  gui::exportLogsWith(deps, cfg);
  ASSERT_TRUE(work);
  EXPECT_FALSE(fs::exists(dir / "out.zip")) << "the archive is written off the user-interface thread";
  work();
  EXPECT_TRUE(prompts->shown.empty());
  ASSERT_TRUE(outcome);
  outcome();
  EXPECT_EQ(prompts->shown, std::vector<std::string>{"info: Export Logs: Logs exported successfully."});
}

}  // namespace
