#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/fs.h"
#include "base/process.h"
#include "temp_dir.h"
#include "update/files.h"
#include "update/update.h"

namespace update {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using updatetest::TempDir;

class Activation : public ::testing::Test {
 protected:
  void write(const std::string& name, const std::string& data) { ASSERT_TRUE(base::writeFileAtomic(dir / name, data)); }
  std::string read(const std::string& name) { return base::readFile(dir / name).value_or("<missing>"); }

  TempDir dir;
  std::filesystem::path exe = dir / "telvix.exe";
};

TEST_F(Activation, StagedFileReplacesProgramAndBackupStays) {
  write("telvix.exe", "old");
  write("telvix.exe.new", "new");
  write("telvix.exe.bak", "older backup");
  ASSERT_TRUE(applyPendingStagedUpdateAt(exe));
  EXPECT_THAT(dir.names(), ElementsAre("telvix.exe", "telvix.exe.bak"));
  EXPECT_EQ(read("telvix.exe"), "new");
  EXPECT_EQ(read("telvix.exe.bak"), "old");
}

TEST_F(Activation, OtherStagedNameIsActivated) {
  write("telvix.exe", "old");
  write("b-telvix-1.0.39.exe.new", "second");
  write("a-telvix-1.0.38.exe.NEW", "first in name order");
  write("notes.txt", "n");
  std::filesystem::create_directory(dir / "0-folder.new");
  ASSERT_TRUE(applyPendingStagedUpdateAt(exe));
  EXPECT_EQ(read("telvix.exe"), "first in name order");
  EXPECT_EQ(read("b-telvix-1.0.39.exe.new"), "second");
  // The backup is removed where the platform allows it.
  EXPECT_THAT(dir.names(), ElementsAre("0-folder.new", "b-telvix-1.0.39.exe.new", "notes.txt", "telvix.exe"));
}

TEST_F(Activation, NothingStaged) {
  write("telvix.exe", "old");
  write("telvix.exe.new.download", "partial");
  std::filesystem::create_directory(dir / "telvix.exe.new");
  ASSERT_TRUE(applyPendingStagedUpdateAt(exe));
  EXPECT_THAT(dir.names(), ElementsAre("telvix.exe", "telvix.exe.new", "telvix.exe.new.download"));
  EXPECT_EQ(read("telvix.exe"), "old");
}

TEST_F(Activation, ProgramThatCannotBeMovedStaysUnchanged) {
  write("telvix.exe.new", "new");  // the program itself is missing
  auto r = applyPendingStagedUpdateAt(exe);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("failed to backup current binary: rename "));
  EXPECT_THAT(dir.names(), ElementsAre("telvix.exe.new"));
}

TEST_F(Activation, FailedActivationRestoresProgram) {
  write("telvix.exe", "old");
  write("telvix.exe.new", "new");
  int calls = 0;
  auto r = applyPendingStagedUpdateWith(
      exe, [&](const std::filesystem::path& from, const std::filesystem::path& to) -> base::Result<void> {
        if (++calls == 2) return base::fail("rename " + from.string() + " " + to.string() + ": access denied");
        return renameFile(from, to);
      });
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("failed to activate new binary: rename "));
  EXPECT_EQ(calls, 3);
  EXPECT_THAT(dir.names(), ElementsAre("telvix.exe", "telvix.exe.new"));
  EXPECT_EQ(read("telvix.exe"), "old");
}

// The real thing: a copy of this test program, started as a child, swaps
// its own running executable.
TEST(ActivationChild, ApplyToRunningProgram) {
  if (base::getEnv("TELVIX_UPDATE_ACTIVATION_CHILD") != "1") GTEST_SKIP() << "runs only as a child";
  auto r = ApplyPendingStagedUpdate();
  ASSERT_TRUE(r) << r.error().message();
}

TEST(ActivationRunning, RenamesTheRunningExecutable) {
  auto self = executablePath();
  ASSERT_TRUE(self) << self.error().message();
  TempDir dir;
  const auto copy = dir / self->filename().string();
  std::filesystem::copy_file(*self, copy);
  ASSERT_TRUE(base::writeFileAtomic(stagedPath(copy), "staged program"));
#ifdef _WIN32
  _putenv("TELVIX_UPDATE_ACTIVATION_CHILD=1");
#else
  setenv("TELVIX_UPDATE_ACTIVATION_CHILD", "1", 1);
#endif
  const auto out = base::runProcess(base::Context::background().withTimeout(std::chrono::seconds(120)),
                                    base::utf8FromPath(copy), {"--gtest_filter=ActivationChild.*"});
#ifdef _WIN32
  _putenv("TELVIX_UPDATE_ACTIVATION_CHILD=");
#else
  unsetenv("TELVIX_UPDATE_ACTIVATION_CHILD");
#endif
  ASSERT_FALSE(out.error) << out.error->message() << "\n" << out.output;
  EXPECT_EQ(base::readFile(copy).value_or(""), "staged program");
  EXPECT_EQ(std::filesystem::file_size(backupPath(copy)), std::filesystem::file_size(*self));
  EXPECT_FALSE(std::filesystem::exists(stagedPath(copy)));
}

}  // namespace
}  // namespace update
