/*
 * Tests the Linux handling of L2TP and SSTP entries, which NetworkManager owns. Calls go through
 * the dispatching provisioner to the NetworkManager entries, which build nmcli command lines and
 * read the output. A fake runner stands at the end of that path: it hands out queued answers, lets
 * other runs succeed, and records program, arguments and standard input for the checks. Apply and
 * Remove are refused without any run, while Inspect, Connect and Disconnect each start nmcli.
 */
#include <gtest/gtest.h>

#include "provision/provisioner.h"
#include "provision/provisioner_internal.h"
#include "provisioner_test_util.h"

namespace provision {
namespace {

using testing::exitStatus;
using testing::FakeRunner;
using testing::imported;
using testing::kApplied;
using testing::managed;

const base::Context kCtx = base::Context::background();

// Builds the provisioner over the fake runner. The tunnel part gets no helper and there is no
// OpenVPN GUI, as these tests use only connections that go to the entries. The runner is declared
// first because p is built from it.
struct NmFixture {
  FakeRunner runner{testing::kOtherRunsSucceed};
  std::shared_ptr<Provisioner> p = NewDispatchProvisioner(
      {NewNetworkManagerEntries(runner.runner()), TunnelProvisioner(nullptr, {}, nullptr), nullptr});
};

TEST(NetworkManagerEntries, DefinitionsBelongToNetworkManager) {
  NmFixture f;
  vpnconn::Connection c = managed(std::string(vpnconn::TypeL2TP));
  // Marked as applied, so the refusals below come from NetworkManager's ownership and not from a
  // name conflict.
  c.ProvisionedAt = kApplied;
  auto apply = f.p->Apply(kCtx, c, {{"psk", "k"}});
  ASSERT_FALSE(apply);
  EXPECT_TRUE(apply.error().is(vpnconn::ErrManagedByOS));
  EXPECT_EQ(vpnconn::StateForError(apply.error()).State, "managed_by_os");
  auto remove = f.p->Remove(kCtx, c);
  ASSERT_FALSE(remove);
  EXPECT_TRUE(remove.error().is(vpnconn::ErrManagedByOS));
  // For an imported connection the read-only rule is reported, not the ownership by the system.
  EXPECT_TRUE(f.p->Remove(kCtx, imported(std::string(vpnconn::TypeSSTP))).error().is(vpnconn::ErrImportedReadOnly));
  EXPECT_TRUE(f.runner.calls().empty());
}

TEST(NetworkManagerEntries, InspectLooksTheNameUpInNetworkManager) {
  NmFixture f;
  // In terse output nmcli puts a backslash before a colon or backslash inside a name. The second
  // line therefore reads Home\:Lab\\1 and stands for the name Home:Lab\1. The last line ends in a
  // carriage return as well, which must not become part of the name.
  const std::string listing = "Wired connection 1\nHome\\:Lab\\\\1\nOffice VPN\r\n";
  struct Row {
    std::string name;
    std::string state;
  };
  // Office is only the start of Office VPN and must be reported as missing, so names are compared
  // whole.
  for (const Row& r : std::vector<Row>{{"Office VPN", "managed_by_os / configure the VPN in the system settings"},
                                       {"Home:Lab\\1", "managed_by_os / configure the VPN in the system settings"},
                                       {"Office", "missing / no NetworkManager connection with this name"}}) {
    f.runner.answer({listing, {}});
    auto got = f.p->Inspect(kCtx, imported(std::string(vpnconn::TypeL2TP), r.name));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->State + " / " + got->Detail, r.state) << r.name;
  }
  const auto runs = f.runner.calls();
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(runs[0].program, "nmcli");
  EXPECT_EQ(runs[0].args, (std::vector<std::string>{"-t", "-f", "NAME", "connection", "show"}));

  // A failed listing is an error and not a missing entry. The message joins the step, the exit
  // status and the output without its line end.
  f.runner.answer({"Error: NetworkManager is not running.\n", exitStatus(8)});
  auto failed = f.p->Inspect(kCtx, imported("", "Office"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "list NetworkManager connections: exit status 8 (Error: NetworkManager is not running.)");
}

TEST(NetworkManagerEntries, ConnectHandsThePasswordOverStandardInput) {
  NmFixture f;
  // The blank and the colon show that the password reaches the file format unchanged, even though
  // a colon also ends the setting name there.
  const std::string password = "pa ss:w0rd";
  vpnconn::Connection c = imported(std::string(vpnconn::TypeL2TP), "Office VPN");
  c.Username = "alice";
  ASSERT_TRUE(f.p->Connect(kCtx, c, {{"password", password}, {"psk", "k3y"}}));
  // Without secrets the run gets neither the passwd-file arguments nor any input.
  ASSERT_TRUE(f.p->Connect(kCtx, c, {}));

  const auto runs = f.runner.calls();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].program, "nmcli");
  // The file name /dev/fd/0 makes nmcli read the password from its standard input.
  EXPECT_EQ(runs[0].args,
            (std::vector<std::string>{"connection", "up", "id", "Office VPN", "passwd-file", "/dev/fd/0"}));
  EXPECT_EQ(runs[0].stdinData, "vpn.secrets.password:" + password + "\n");
  EXPECT_EQ(runs[1].args, (std::vector<std::string>{"connection", "up", "id", "Office VPN"}));
  EXPECT_EQ(runs[1].stdinData, "");
  // Command lines can be seen by other processes, so no part of the password or the key may appear
  // in an argument.
  for (const auto& run : runs) {
    for (const auto& arg : run.args) {
      EXPECT_EQ(arg.find("w0rd"), std::string::npos) << arg;
      EXPECT_EQ(arg.find("k3y"), std::string::npos) << arg;
    }
  }
}

TEST(NetworkManagerEntries, ConnectRefusesAPasswordThatWouldAddSettings) {
  NmFixture f;
  // The password file holds one setting per line, so this line break would start a second setting
  // of the caller's choice. The refusal comes before any run.
  auto got = f.p->Connect(kCtx, imported("", "Office"), {{"password", "x\nvpn.data.gateway:evil"}});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "password: contains invalid characters");
  EXPECT_TRUE(f.runner.calls().empty());
}

TEST(NetworkManagerEntries, ConnectAndDisconnectFailures) {
  NmFixture f;
  // Connect turns this answer into ErrNotProvisioned and adds the connection name. In Disconnect
  // below, exit status 10 stays an ordinary failure with its output.
  f.runner.answer({"Error: unknown connection 'Branch'.\n", exitStatus(10)});
  auto missing = f.p->Connect(kCtx, imported(std::string(vpnconn::TypeSSTP), "Branch"), {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(vpnconn::ErrNotProvisioned));
  EXPECT_EQ(missing.error().message(), "connection is not provisioned on this system: Branch");

  f.runner.answer({"Error: Connection activation failed.\n", exitStatus(4)});
  auto failed = f.p->Connect(kCtx, imported(std::string(vpnconn::TypeSSTP), "Branch"), {{"password", "secret-pw"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "connect NetworkManager connection: exit status 4 (Error: Connection activation failed.)");
  EXPECT_EQ(failed.error().message().find("secret-pw"), std::string::npos);

  // No answer is queued here, so the fake runner's default success applies.
  ASSERT_TRUE(f.p->Disconnect(kCtx, imported("", "Branch")));
  f.runner.answer({"Error: not an active connection\n", exitStatus(10)});
  auto down = f.p->Disconnect(kCtx, imported("", "Branch"));
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(),
            "disconnect NetworkManager connection: exit status 10 (Error: not an active connection)");
  const auto runs = f.runner.calls();
  // The two Connect calls made the first two runs, so index 2 is the successful Disconnect.
  EXPECT_EQ(runs[2].args, (std::vector<std::string>{"connection", "down", "id", "Branch"}));
}

}  // namespace
}  // namespace provision
