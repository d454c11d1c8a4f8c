#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/fs.h"
#include "base/process.h"
#include "support/temp_dir.h"
#include "update/files.h"
#include "update/update.h"

namespace update {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using testsupport::TempDir;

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

// Only a file named after the program is ever activated: in a shared
// folder such as Downloads any other "*.new" belongs to somebody else.
TEST_F(Activation, FallbackTakesOnlyTheProgramsOwnName) {
  const struct {
    const char* label;
    std::vector<std::string> files;  // beside telvix.exe, each holding its own name
    std::string wantProgram;
    std::vector<std::string> wantLeft;  // besides telvix.exe and its backup
  } cases[] = {
      {"other names",
       {"a-telvix-1.0.38.exe.NEW", "setup.exe.new", "telvix.new", "x.new"},
       "old",
       {"a-telvix-1.0.38.exe.NEW", "setup.exe.new", "telvix.new", "x.new"}},
      {"own name in another case", {"0-other.new", "Telvix.EXE.New"}, "Telvix.EXE.New", {"0-other.new"}},
  };
  for (const auto& c : cases) {
    TempDir d;
    const auto program = d / "telvix.exe";
    ASSERT_TRUE(base::writeFileAtomic(program, "old"));
    for (const auto& f : c.files) ASSERT_TRUE(base::writeFileAtomic(d / f, f));
    ASSERT_TRUE(applyPendingStagedUpdateAt(program)) << c.label;
    EXPECT_EQ(base::readFile(program).value_or("<missing>"), c.wantProgram) << c.label;
    std::vector<std::string> left;
    for (const auto& n : d.names()) {
      if (n != "telvix.exe" && n != "telvix.exe.bak") left.push_back(n);
    }
    EXPECT_EQ(left, c.wantLeft) << c.label;
  }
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
// its own running executable. Afterwards the program's path must still be
// its own (Linux reports a renamed running file under its new name), so a
// later staging in the same run writes "<program>.new", not
// "<program>.bak.new".
class ActivationChild : public ::testing::Test {
 public:
  void TestBody() override {
    auto r = ApplyPendingStagedUpdate();
    ASSERT_TRUE(r) << r.error().message();
    auto self = executablePath();
    ASSERT_TRUE(self) << self.error().message();
    EXPECT_EQ(base::utf8FromPath(self->filename()), base::getEnv("TELVIX_UPDATE_ACTIVATION_CHILD"));
  }
};

// The child's test exists only in the child: an ordinary run has nothing
// to skip.
[[maybe_unused]] const bool activationChildRegistered = [] {
  if (base::getEnv("TELVIX_UPDATE_ACTIVATION_CHILD").empty()) return false;
  ::testing::RegisterTest("ActivationChild", "ApplyToRunningProgram", nullptr, nullptr, __FILE__, __LINE__,
                          []() -> ::testing::Test* { return new ActivationChild; });
  return true;
}();

TEST(ActivationRunning, RenamesTheRunningExecutable) {
  auto self = executablePath();
  ASSERT_TRUE(self) << self.error().message();
  TempDir dir;
  const auto copy = dir / self->filename().string();
  std::filesystem::copy_file(*self, copy);
  ASSERT_TRUE(base::writeFileAtomic(stagedPath(copy), "staged program"));
  const std::string programName = base::utf8FromPath(copy.filename());
#ifdef _WIN32
  _putenv(("TELVIX_UPDATE_ACTIVATION_CHILD=" + programName).c_str());
#else
  setenv("TELVIX_UPDATE_ACTIVATION_CHILD", programName.c_str(), 1);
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
