/*
 * Checks that replacing a file is all or nothing: the target holds either its old contents or the
 * complete new ones, and no temporary file stays behind. One-call writes are tested first, then
 * the same steps with a failure injected at a chosen one, then the streaming form, which needs
 * create, write and commit in that order. Directory listings are compared as well as contents,
 * because a leftover temporary file shows only there.
 */
#include "base/fs.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "support/fault_fs.h"
#include "support/temp_dir.h"

namespace base {
namespace {

using testsupport::FaultFs;

// Reads through the standard library rather than the code under test, and in binary mode so that
// line ends and zero bytes come back unchanged.
std::string contents(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The longer old contents would show a tail after "new" if the target were overwritten in place.
// The binary case passes its length of 4, since a plain literal would stop at the zero byte.
TEST(WriteFileAtomic, CreatesOrReplacesAndLeavesNoTemporaryFile) {
  const struct {
    const char* name;
    const char* before;  // nullptr: no file yet
    std::string data;
  } cases[] = {
      {"new file", nullptr, "fresh"},
      {"replaces", "old contents, longer than the new", "new"},
      {"empty", "old", ""},
      {"binary", nullptr, std::string("a\0b\xff", 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const auto target = dir / "settings.json";
    if (c.before != nullptr) {
      ASSERT_TRUE(writeFileAtomic(target, c.before));
    }
    ASSERT_TRUE(writeFileAtomic(target, c.data));
    EXPECT_EQ(contents(target), c.data);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"settings.json"});
  }
}

TEST(WriteFileAtomic, FailedStepKeepsTheTargetAndRemovesTheTemporaryFile) {
  using Step = FaultFs::Step;
  const struct {
    Step step;
    const char* message;
  } cases[] = {
      {Step::CreateTemp, "create temporary record file: injected failure"},
      {Step::SetMode, "restrict temporary record file permissions: injected failure"},
      {Step::Write, "write record file: injected failure"},
      {Step::Sync, "sync record file: injected failure"},
      {Step::Close, "close record file: injected failure"},
      {Step::Rename, "replace record file: injected failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    testsupport::TempDir dir;
    const auto target = dir / "record.json";
    // Written through the real file system, so the injected failure hits only the replacement.
    ASSERT_TRUE(writeFileAtomic(target, "kept"));
    FaultFs fs;
    fs.failAt = c.step;
    // The second option names the file in error messages. With mode 0600 the failing mode step is
    // worded as restricting permissions.
    auto r = writeFileAtomic(fs, target, "replacement", {0600, "record file"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(contents(target), "kept");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"record.json"});

    // Without a name for the file the file system's own error stands.
    auto bare = writeFileAtomic(fs, target, "replacement");
    ASSERT_FALSE(bare);
    EXPECT_EQ(bare.error().message(), "injected failure");
  }
}

TEST(WriteFileAtomic, SetModeStepIsNamedByTheModeAsked) {
  testsupport::TempDir dir;
  FaultFs fs;
  fs.failAt = FaultFs::Step::SetMode;
  // Mode 0755 opens the file to others, so the message speaks of setting a mode instead of
  // restricting permissions.
  auto r = writeFileAtomic(fs, dir / "program", "x", {0755, "staged program"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "set mode of temporary staged program: injected failure");
}

TEST(AtomicFile, StreamsChunksAndTouchesNothingUntilCommitted) {
  testsupport::TempDir dir;
  const auto target = dir / "backup.gz";
  ASSERT_TRUE(writeFileAtomic(target, "earlier"));
  {
    auto f = AtomicFile::create(*NewPlatformFileSystem(), target);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write("part one, "));
    ASSERT_TRUE(f->write("part two"));
    // Data written so far lives in the temporary file only; readers of the target see the earlier
    // contents until the commit.
    EXPECT_EQ(contents(target), "earlier");
    EXPECT_EQ(dir.names().size(), 2u);  // the target and the temporary file
    // Abandoned: destroyed without commit.
  }
  EXPECT_EQ(contents(target), "earlier");
  EXPECT_EQ(dir.names(), std::vector<std::string>{"backup.gz"});

  auto f = AtomicFile::create(*NewPlatformFileSystem(), target);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->write("part one, "));
  ASSERT_TRUE(f->write("part two"));
  ASSERT_TRUE(f->commit());
  EXPECT_EQ(contents(target), "part one, part two");
  EXPECT_EQ(dir.names(), std::vector<std::string>{"backup.gz"});
  // A commit finishes the object: later writes and commits report failure rather than touching the
  // target again.
  EXPECT_FALSE(f->write("late"));
  EXPECT_FALSE(f->commit());
}

TEST(AtomicFile, TemporaryFileIsRecognisedForItsTargetOnly) {
  testsupport::TempDir dir;
  const auto target = dir / "connections.json";
  // A temporary file caught before its rename shows the naming.
  auto f = AtomicFile::create(*NewPlatformFileSystem(), target);
  ASSERT_TRUE(f);
  const auto names = dir.names();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(isAtomicWriteTemp(names[0], target)) << names[0];
  // The name carries the target's stem, so a cleanup for one target doesn't take the temporary
  // file of another in the same directory.
  EXPECT_FALSE(isAtomicWriteTemp(names[0], dir / "other.json")) << names[0];

  // Accepted is a dot, the target's stem, a dash, at least one digit and .tmp, with nothing after
  // it. So 0 passes, while no digits, 12a and -1 are refused.
  const struct {
    const char* name;
    bool want;
  } cases[] = {
      {".connections-123.tmp", true},  {".connections-0.tmp", true},   {".connections-.tmp", false},
      {".connections-12a.tmp", false}, {"connections-123.tmp", false}, {".connections-123.tmp.bak", false},
      {".connections-123", false},     {"connections.json", false},    {".connections--1.tmp", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isAtomicWriteTemp(c.name, target), c.want) << c.name;
}

}  // namespace
}  // namespace base
