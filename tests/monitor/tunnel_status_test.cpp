#include "monitor/tunnel_status.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/fs.h"
#include "support/fake_monitor_os.h"
#include "support/temp_dir.h"

namespace {

using monitor::ServiceState;
using netlock::Endpoint;

// Three OpenVPN folders like the Windows ones (auto, config, user) in a
// temporary tree, over a fake service manager and adapter list.
class TunnelFixture : public ::testing::Test {
 protected:
  TunnelFixture() {
    for (const char* d : {"auto", "config", "user"}) std::filesystem::create_directories(tmp / d);
    view.services = services;
    view.adapters = adapters;
    view.openVPNDirs = {{dir("auto"), ".ovpn"}, {dir("config"), ".ovpn"}, {dir("user"), ".ovpn"}};
    view.openVPNService = [](const std::string&) { return std::string("OpenVPNService"); };
    view.wireGuardServicePrefix = "WireGuardTunnel$";
  }
  std::string dir(const char* d) { return base::utf8FromPath(tmp / d); }
  void profile(const char* d, const std::string& file,
               const std::string& text = "client\nremote vpn.example.com 1194\n") {
    ASSERT_TRUE(base::writeFileAtomic(tmp.path() / d / base::pathFromUTF8(file), text));
  }
  monitor::StatusResult openvpn(const std::string& name) {
    return monitor::openVPNStatus(base::Context::background(), view, name);
  }

  testsupport::TempDir tmp;
  std::shared_ptr<testsupport::FakeServiceManager> services = std::make_shared<testsupport::FakeServiceManager>();
  std::shared_ptr<testsupport::FakeAdapterList> adapters = std::make_shared<testsupport::FakeAdapterList>();
  monitor::SystemView view;
};

TEST_F(TunnelFixture, OpenVPNProfileNamesThatCouldLeaveTheFolderAreNeverFound) {
  profile("user", "ok.ovpn");
  for (const char* bad : {"", "..", "a..b", "../user/ok", "sub/ok", "sub\\ok", "c:ok"}) {
    EXPECT_FALSE(monitor::openVPNConfigPath(view.openVPNDirs, bad)) << bad;
    const auto r = openvpn(bad);
    EXPECT_FALSE(r.connected);
    EXPECT_EQ(r.details, "OpenVPN profile " + std::string(bad) + " was not found");
  }
  EXPECT_EQ(adapters->calls, 0);
  EXPECT_TRUE(services->queried.empty());
}

TEST_F(TunnelFixture, OpenVPNLookupTakesTheFirstFolderWithARegularFile) {
  std::filesystem::create_directories(tmp / "auto" / "home.ovpn");  // a folder, not a profile
  profile("config", "home.ovpn");
  profile("user", "home.ovpn");
  auto found = monitor::openVPNConfigPath(view.openVPNDirs, "home");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, base::utf8FromPath(tmp / "config" / "home.ovpn"));
  EXPECT_FALSE(found->inFirstDir);

  profile("auto", "work.ovpn");
  found = monitor::openVPNConfigPath(view.openVPNDirs, "work");
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->inFirstDir);
}

TEST_F(TunnelFixture, OpenVPNAutoStartProfileNeedsTheRunningService) {
  profile("auto", "work.ovpn");
  adapters->adapters = {{"OpenVPN Data Channel Offload", "", true, false}};
  for (auto state : {ServiceState::NotInstalled, ServiceState::Stopped, ServiceState::Other}) {
    services->states["OpenVPNService"] = state;
    const auto r = openvpn("work");
    EXPECT_FALSE(r.connected);
    EXPECT_EQ(r.details, "OpenVPN service is not running");
    EXPECT_FALSE(r.err);
  }
  services->states["OpenVPNService"] = ServiceState::Running;
  EXPECT_TRUE(openvpn("work").connected);

  services->queryError = base::Error("open service manager: access denied");
  const auto failed = openvpn("work");
  EXPECT_FALSE(failed.connected);
  EXPECT_EQ(failed.details, "OpenVPN service status unavailable");
  ASSERT_TRUE(failed.err);
  EXPECT_EQ(failed.err->message(), "open service manager: access denied");
}

TEST_F(TunnelFixture, OpenVPNVerdictFollowsAnyUpOpenVPNAdapter) {
  profile("user", "home.ovpn");
  struct Case {
    std::vector<monitor::Adapter> adapters;
    bool connected;
  } cases[] = {
      {{}, false},
      {{{"OPENVPN Wintun", "", true, false}}, true},
      {{{"OpenVPN TAP", "", false, false}}, false},
      {{{"Ethernet", "Intel", true, false}, {"Local Area Connection 2", "TAP-Windows Adapter V9", true, false}}, true},
      {{{"Local", "OpenVPN Data Channel Offload", true, false}}, true},
      {{{"tun0", "tun device", true, true}}, true},
      {{{"tun0", "tun device", false, true}}, false},
      {{{"Ethernet", "vpn openvp n", true, false}}, false},
  };
  for (const auto& c : cases) {
    adapters->adapters = c.adapters;
    const auto r = openvpn("home");
    EXPECT_EQ(r.connected, c.connected);
    EXPECT_EQ(r.details, (c.connected ? "connected to home" : "not connected to home"));
  }
  EXPECT_TRUE(services->queried.empty());  // not an auto-start profile

  adapters->error = base::Error("adapter list keeps growing");
  const auto r = openvpn("home");
  EXPECT_FALSE(r.connected);
  EXPECT_EQ(r.details, "OpenVPN adapter status unavailable");
  ASSERT_TRUE(r.err);
}

TEST_F(TunnelFixture, WireGuardStatusByTunnelService) {
  struct Case {
    std::optional<ServiceState> state;  // nullopt: not listed
    bool connected;
    std::string details;
  } cases[] = {
      {std::nullopt, false, "WireGuard tunnel wg0 is not installed"},
      {ServiceState::Running, true, "connected to wg0"},
      {ServiceState::Stopped, false, "not connected to wg0"},
      {ServiceState::Other, false, "not connected to wg0"},
  };
  for (const auto& c : cases) {
    services->states.clear();
    if (c.state) services->states["WireGuardTunnel$wg0"] = *c.state;
    const auto r = monitor::tunnelStatus(base::Context::background(), view, "wireguard", "wg0");
    EXPECT_EQ(r.connected, c.connected);
    EXPECT_EQ(r.details, c.details);
    EXPECT_FALSE(r.err);
  }
  services->queryError = base::Error("query service: boom");
  const auto r = monitor::tunnelStatus(base::Context::background(), view, "wireguard", "wg0");
  EXPECT_EQ(r.details, "WireGuard tunnel status unavailable");
  EXPECT_TRUE(r.err);

  const auto other = monitor::tunnelStatus(base::Context::background(), view, "ipsec", "x");
  EXPECT_EQ(other.details, "ipsec tunnels are not supported on this system");
}

class FakeHelper final : public vpnconn::TunnelHelper {
 public:
  std::vector<Endpoint> endpoints;
  bool fail = false;
  std::vector<vpnconn::Connection> asked;

  base::Result<void> ApplyTunnel(const base::Context&, const vpnconn::Connection&, const vpnconn::Secrets&) override {
    return base::ok();
  }
  base::Result<vpnconn::CertRef> ImportMachineCert(const base::Context&, const std::string&,
                                                   const std::string&) override {
    return vpnconn::CertRef{};
  }
  base::Result<void> RemoveTunnel(const base::Context&, const vpnconn::Connection&) override { return base::ok(); }
  base::Result<void> TunnelDown(const base::Context&, const vpnconn::Connection&) override { return base::ok(); }
  base::Result<std::vector<Endpoint>> TunnelEndpoints(const base::Context&, const vpnconn::Connection& c) override {
    asked.push_back(c);
    if (fail) return base::fail("helper unavailable");
    return endpoints;
  }
  base::Result<vpnconn::TunnelState> TunnelStatus(const base::Context&, const vpnconn::Connection&) override {
    return std::string("up");
  }
  base::Result<void> TunnelUp(const base::Context&, const vpnconn::Connection&) override { return base::ok(); }
};

TEST_F(TunnelFixture, EndpointsFromTheProfileFileElseFromTheHelper) {
  const auto ctx = base::Context::background();
  auto helper = std::make_shared<FakeHelper>();
  helper->endpoints = {{"helper.example.com", 51820, "udp"}};

  profile("config", "home.ovpn", "client\nproto tcp\nremote vpn.example.com 443\n");
  EXPECT_EQ(monitor::tunnelEndpoints(ctx, view, "openvpn", "home", helper),
            (std::vector<Endpoint>{{"vpn.example.com", 443, "tcp"}}));
  EXPECT_TRUE(helper->asked.empty());

  // No remotes in the file, or no file: the helper's answer.
  profile("user", "bare.ovpn", "client\n");
  EXPECT_EQ(monitor::tunnelEndpoints(ctx, view, "openvpn", "bare", helper), helper->endpoints);
  EXPECT_EQ(monitor::tunnelEndpoints(ctx, view, "openvpn", "nofile", helper), helper->endpoints);
  EXPECT_EQ(monitor::tunnelEndpoints(ctx, view, "wireguard", "wg0", helper), helper->endpoints);
  ASSERT_EQ(helper->asked.size(), 3u);
  EXPECT_EQ(helper->asked[0].Name, "bare");
  EXPECT_EQ(helper->asked[0].Type, "openvpn");
  EXPECT_EQ(helper->asked[2].Type, "wireguard");

  // Without a helper, or when it fails: nothing, and no error.
  EXPECT_TRUE(monitor::tunnelEndpoints(ctx, view, "wireguard", "wg0", nullptr).empty());
  helper->fail = true;
  EXPECT_TRUE(monitor::tunnelEndpoints(ctx, view, "openvpn", "nofile", helper).empty());
  EXPECT_TRUE(monitor::tunnelEndpoints(ctx, view, "ipsec", "x", helper).empty());
}

TEST_F(TunnelFixture, ListsProfilesFolderByFolderWithoutRepeats) {
  profile("auto", "b.ovpn");
  profile("auto", "a.ovpn");
  profile("auto", "notes.txt");
  profile("config", "Upper.OVPN");
  profile("config", "c.d.ovpn");
  profile("user", "A.ovpn");
  profile("user", "z.ovpn");
  view.openVPNDirs.push_back({base::utf8FromPath(tmp / "missing"), ".ovpn"});
  EXPECT_EQ(monitor::listOpenVPNProfiles(view.openVPNDirs), (std::vector<std::string>{"a", "b", "c.d", "z"}));
}

}  // namespace
