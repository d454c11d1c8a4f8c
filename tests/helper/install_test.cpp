/*
 * Checks how the helper binary is located and how its elevated installation and removal are
 * started, with the launch itself replaced by a recorder. The search tests place marker files in a
 * temporary folder tree and compare the returned path as text. The launch tests pass in an
 * Elevation that returns fixed values and keeps the command line. The last test asks the real
 * platform for the current user and checks only the form of the answer.
 */
#include "helper/install.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/fs.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using helper::HelperBinaryName;

// The returned text has to equal the search result exactly, so both sides go through the same
// UTF-8 conversion.
std::string touch(const fs::path& dir) {
  fs::create_directories(dir);
  const fs::path f = dir / HelperBinaryName;
  std::ofstream(f) << "x";
  return base::utf8FromPath(f);
}

std::string s(const fs::path& p) {
  return base::utf8FromPath(p);
}

TEST(FindHelperBinary, SearchOrder) {
  testsupport::TempDir t;
  const fs::path exe = t / "app", helperDir = t / "pf" / "Telvix" / "Helper", pf = t / "pf" / "Telvix",
                 work = t / "work", path1 = t / "bin1", path2 = t / "bin2";
  // The deeper install folder is listed before its parent, so a copy in both must resolve to the
  // deeper one.
  helper::HelperSearch search{
      .exeDir = s(exe), .installDirs = {s(helperDir), s(pf)}, .workDir = s(work), .pathDirs = {"", s(path1), s(path2)}};
  fs::create_directories(exe);
  fs::create_directories(work);

  auto none = helper::findHelperBinaryIn(search);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), std::string(HelperBinaryName) + " not found");

  // Each copy placed wins over the ones placed before it was.
  const std::string inPath2 = touch(path2);
  EXPECT_EQ(helper::findHelperBinaryIn(search).value_or(""), inPath2);
  const std::string inPath1 = touch(path1);
  EXPECT_EQ(helper::findHelperBinaryIn(search).value_or(""), inPath1);
  // The working folder is searched through its dist subfolder, not directly.
  const std::string inDist = touch(work / "dist");
  EXPECT_EQ(helper::findHelperBinaryIn(search).value_or(""), inDist);
  const std::string inPF = touch(pf);
  EXPECT_EQ(helper::findHelperBinaryIn(search).value_or(""), inPF);
  const std::string inPFHelper = touch(helperDir);
  EXPECT_EQ(helper::findHelperBinaryIn(search).value_or(""), inPFHelper);
  const std::string beside = touch(exe);
  EXPECT_EQ(helper::findHelperBinaryIn(search).value_or(""), beside);

  // Without install folders (ProgramFiles empty) the search goes straight on.
  fs::remove(beside);
  // Both install copies are still on disk here, so finding the dist copy shows that install
  // folders come from the search struct alone.
  search.installDirs.clear();
  EXPECT_EQ(helper::findHelperBinaryIn(search).value_or(""), inDist);
}

TEST(FindHelperBinary, FoldersAreSkippedAndLinksFollowed) {
  testsupport::TempDir t;
  // A folder bearing the binary's name sits in the first place searched; it must not count as a
  // match.
  fs::create_directories(t / "app" / HelperBinaryName);
  const std::string real = touch(t / "pf");
  helper::HelperSearch search{.exeDir = s(t / "app"), .installDirs = {s(t / "pf")}, .workDir = s(t / "work")};
  EXPECT_EQ(helper::findHelperBinaryIn(search).value_or(""), real);

#if !defined(_WIN32)
  fs::create_directories(t / "linked");
  fs::create_symlink(real, t / "linked" / HelperBinaryName);
  search.exeDir = s(t / "linked");
  // The path of the link is returned, not that of the file it points to.
  EXPECT_EQ(helper::findHelperBinaryIn(search).value_or(""), s(t / "linked" / HelperBinaryName));
#endif
}

struct Launched {
  std::string program;
  std::vector<std::string> args;
};

// The launch function keeps a reference to out, so out must outlive the returned Elevation.
helper::Elevation recording(Launched& out, std::optional<base::Error> launchError = {}) {
  return helper::Elevation{
      .launch = [&out, launchError](const std::string& p, const std::vector<std::string>& a) -> base::Result<void> {
        // Recording comes before the failure, so an empty program proves that launch was not
        // called at all.
        out = {p, a};
        if (launchError) return base::fail(*launchError);
        return base::ok();
      },
      .findBinary = []() -> base::Result<std::string> { return std::string("/opt/telvix-helper"); },
      .currentUser = []() -> base::Result<std::string> { return std::string("S-1-5-21-1-2-3-1001"); },
  };
}

TEST(LaunchElevated, CommandLines) {
  Launched l;
  // With no principal given, the value from currentUser follows --allow.
  ASSERT_TRUE(helper::LaunchElevatedInstall("", recording(l)));
  EXPECT_EQ(l.program, "/opt/telvix-helper");
  EXPECT_EQ(l.args, (std::vector<std::string>{"install", "--allow", "S-1-5-21-1-2-3-1001"}));

  ASSERT_TRUE(helper::LaunchElevatedInstall("1000", recording(l)));
  EXPECT_EQ(l.args, (std::vector<std::string>{"install", "--allow", "1000"}));

  ASSERT_TRUE(helper::LaunchElevatedUninstall(recording(l)));
  EXPECT_EQ(l.args, (std::vector<std::string>{"uninstall"}));
}

TEST(LaunchElevated, Failures) {
  Launched l;
  const base::Error declined("The operation was canceled by the user.");
  auto r = helper::LaunchElevatedInstall("", recording(l, declined));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "launch elevated helper installation: The operation was canceled by the user.");
  // The added prefix must keep the cause reachable, so callers can still recognise a declined
  // prompt.
  EXPECT_TRUE(base::is(r.error(), declined));
  auto u = helper::LaunchElevatedUninstall(recording(l, declined));
  EXPECT_EQ(u.error().message(), "launch elevated helper uninstallation: The operation was canceled by the user.");

  // A principal that is not a user id never reaches the elevated command line.
  l = {};
  auto injected = helper::LaunchElevatedInstall("S-1-5-21 --evil", recording(l));
  ASSERT_FALSE(injected);
  EXPECT_TRUE(l.program.empty());

  auto e = recording(l);
  // Unlike a launch error, a lookup error comes back without a prefix.
  e.findBinary = []() -> base::Result<std::string> { return base::fail("telvix-helper.exe not found"); };
  auto missing = helper::LaunchElevatedInstall("", e);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "telvix-helper.exe not found");
}

TEST(CurrentUserPrincipal, HasThePlatformsShape) {
  auto p = helper::CurrentUserPrincipal();
  ASSERT_TRUE(p) << p.error().message();
#if defined(_WIN32)
  EXPECT_TRUE(p->starts_with("S-1-")) << *p;
#else
  EXPECT_FALSE(p->empty());
  // An empty string would pass this digit test too, hence the separate check before it.
  EXPECT_EQ(p->find_first_not_of("0123456789"), std::string::npos) << *p;
#endif
}

}  // namespace
