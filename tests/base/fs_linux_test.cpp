// POSIX modes of atomically written files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fs.h"
#include "support/temp_dir.h"

namespace base {
namespace {

// With this umask a mode merely passed at creation would lose its group and other bits: 0644 would
// become 0600 and 0755 would become 0700. The mode therefore has to be set apart from creation.
TEST(WriteFileAtomicLinux, ModeIsTheOneAskedWhateverTheUmask) {
  const mode_t old = ::umask(077);
  for (const unsigned mode : {0600u, 0644u, 0755u}) {
    testsupport::TempDir dir;
    const auto target = dir / "file";
    ASSERT_TRUE(writeFileAtomic(target, "x", {.mode = mode}));
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode) << std::oct << mode;
  }
  ::umask(old);
}

// A link at the target is replaced, never written through.
TEST(WriteFileAtomicLinux, ReplacesALinkInsteadOfFollowingIt) {
  testsupport::TempDir dir;
  const auto victim = dir / "victim";
  ASSERT_TRUE(writeFileAtomic(victim, "untouched"));
  const auto target = dir / "target";
  ASSERT_EQ(::symlink(victim.c_str(), target.c_str()), 0);
  ASSERT_TRUE(writeFileAtomic(target, "new"));
  EXPECT_FALSE(std::filesystem::is_symlink(target));
  // Writing through the link would have left "new" here. Reading the target alone could not show
  // the difference, since it would read "new" either way.
  EXPECT_EQ(*readFile(victim), "untouched");
  EXPECT_EQ(*readFile(target), "new");
}

}  // namespace
}  // namespace base
