/*
 * Tests how programs are found on Linux and how the provisioner built for Linux uses the result.
 * Temporary folders with small scripts take the place of installed programs, and PATH is
 * redirected to them for the length of a test. Commands go to a fake runner that records them, so
 * nmcli is not started.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "provision/provisioner.h"
#include "provision/provisioner_internal.h"
#include "provisioner_test_util.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace provision {
namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;

// Writes a small script and then sets exactly the given permissions, since the execute bit decides
// whether findProgram accepts it.
void makeFile(const std::filesystem::path& p, std::filesystem::perms perms) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\n";
  std::filesystem::permissions(p, perms);
}

TEST(LinuxRuntime, FindsExecutableProgramsInAbsolutePathFolders) {
  TempDir a, b;
  using std::filesystem::perms;
  makeFile(a / "openvpn", perms::owner_read | perms::owner_write);  // not executable
  makeFile(b / "openvpn", perms::owner_all);
  std::filesystem::create_directories(a / "wg-quick");  // a folder, not a program

  // The folder of a comes first, so the search must pass over its unsuitable openvpn and go on to
  // b.
  const std::string path = a.path().string() + ":" + b.path().string();
  EXPECT_EQ(findProgram("openvpn", path, {}), (b / "openvpn").string());
  EXPECT_EQ(findProgram("wg-quick", path, {}), "");
  // With an empty PATH, the extra folders passed as the third argument are searched.
  EXPECT_EQ(findProgram("openvpn", "", {b.path().string()}), (b / "openvpn").string());
  // Relative entries would depend on the working folder.
  EXPECT_EQ(findProgram("openvpn", "relative:", {}), "");

  ScopedEnv env("PATH", path);
  auto wg = linuxTunnelRuntime(std::string(vpnconn::TypeWireGuard));
  // These folders may hold a real wg-quick even though PATH points elsewhere, so the failure is
  // expected only on a machine without one.
  if (!std::filesystem::exists("/usr/bin/wg-quick") && !std::filesystem::exists("/usr/sbin/wg-quick") &&
      !std::filesystem::exists("/bin/wg-quick")) {
    ASSERT_FALSE(wg);
    ASSERT_NE(wg.error().as<vpnconn::RuntimeError>(), nullptr);
    EXPECT_EQ(vpnconn::StateForError(wg.error()).State, "needs_runtime");
  }
  EXPECT_TRUE(linuxTunnelRuntime(std::string(vpnconn::TypeOpenVPN)));
  // L2TP passes although the test sets up no program for it.
  EXPECT_TRUE(linuxTunnelRuntime(std::string(vpnconn::TypeL2TP)));
}

TEST(LinuxProvisioner, RoutesSystemEntriesToNetworkManagerThroughTheRunner) {
  testing::FakeRunner runner{testing::kOtherRunsSucceed};
  // The connection name as nmcli would list it; without a matching line the state would not be
  // managed_by_os.
  runner.answer({"Office\n", {}});
  ProvisionerOptions opts;
  opts.Runner = runner.runner();
  auto p = NewProvisioner(opts);
  auto got = p->Inspect(base::Context::background(), testing::imported(std::string(vpnconn::TypeSSTP)));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->State, "managed_by_os");
  ASSERT_EQ(runner.calls().size(), 1u);
  EXPECT_EQ(runner.calls()[0].program, "nmcli");

  // Without a helper, a tunnel whose runtime is there needs the helper.
  TempDir bin;
  // Gives the runtime check an openvpn to find. On a machine without one, Inspect would stop
  // earlier with needs_runtime.
  makeFile(bin / "openvpn", std::filesystem::perms::owner_all);
  ScopedEnv path("PATH", bin.path().string());
  auto tunnel = p->Inspect(base::Context::background(), testing::managed(std::string(vpnconn::TypeOpenVPN)));
  ASSERT_TRUE(tunnel);
  EXPECT_EQ(tunnel->State, "needs_helper");
}

}  // namespace
}  // namespace provision
