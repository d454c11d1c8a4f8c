/*
 * Checks how the monitor decides whether an OpenVPN or WireGuard tunnel is up, and where its
 * servers are found. Each fixture fills a SystemView with temporary folders, a service manager and
 * an adapter list, and sets its flags to behave like Windows or Linux. A check can draw on a
 * helper's answer, the profile file, the service or unit, the adapters, and last the traffic
 * counters and probes, which are timed by a fake clock. The fixtures share their fakes with the
 * view, so a test changes a fake between two calls and the next check sees the change.
 */
#include "monitor/tunnel_status.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "base/fs.h"
#include "base/text.h"
#include "monitor/systemd_services.h"
#include "support/fake_clock.h"
#include "support/fake_monitor_os.h"
#include "support/fake_tunnel_helper.h"
#include "support/temp_dir.h"
#include "vpnrules/tunnel_name.h"

namespace {

using namespace std::chrono_literals;
using monitor::ServiceState;
using netlock::Endpoint;

// Three OpenVPN folders like the Windows ones (auto, config, user) in a
// temporary tree, over a fake service manager and adapter list.
class TunnelFixture : public ::testing::Test {
 protected:
  TunnelFixture() {
    for (const char* d : {"auto", "config", "user"}) std::filesystem::create_directories(tmp / d);
    // The view and the fixture point at the same fakes, so states and adapters set later in a test
    // take effect at the next check.
    view.services = services;
    view.adapters = adapters;
    // The order is the lookup order. Only the first folder names a service, so a profile found
    // there also needs that service running, while the other two are judged by the adapters alone.
    view.openVPNDirs = {{dir("auto"), ".ovpn", "OpenVPNService"}, {dir("config"), ".ovpn"}, {dir("user"), ".ovpn"}};
    view.wireGuardServicePrefix = "WireGuardTunnel$";
  }
  std::string dir(const char* d) { return base::utf8FromPath(tmp / d); }
  void profile(const char* d, const std::string& file,
               const std::string& text = "client\nremote vpn.example.com 1194\n") {
    // A failed assertion here leaves only this helper; the test is marked as failed but its body
    // runs on.
    ASSERT_TRUE(base::writeFileAtomic(tmp.path() / d / base::pathFromUTF8(file), text));
  }
  // Goes straight to the OpenVPN check, past the choice by kind in tunnelStatus, and passes no
  // helper and no traffic watch.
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
  // ok.ovpn exists so that names such as "../user/ok" would reach a real file if they were simply
  // joined to a folder. "a..b" cannot climb anywhere but is turned away as well: two dots in a row
  // are enough.
  for (const char* bad : {"", "..", "a..b", "../user/ok", "sub/ok", "sub\\ok", "c:ok"}) {
    const auto found = monitor::openVPNConfigPath(view.openVPNDirs, bad);
    // The result wraps an optional. The outer test says that the lookup raised no error, the inner
    // one that it found nothing, so a bad name counts as a missing profile and not as a failed
    // check.
    ASSERT_TRUE(found) << bad;
    EXPECT_FALSE(*found) << bad;
    const auto r = openvpn(bad);
    EXPECT_FALSE(r.connected);
    EXPECT_EQ(r.details, "OpenVPN profile " + std::string(bad) + " was not found");
  }
  // A profile that is not found ends the check before adapters or services are read.
  EXPECT_EQ(adapters->calls, 0);
  EXPECT_TRUE(services->queried.empty());
}

TEST_F(TunnelFixture, OpenVPNLookupTakesTheFirstFolderWithARegularFile) {
  std::filesystem::create_directories(tmp / "auto" / "home.ovpn");  // a folder, not a profile
  profile("config", "home.ovpn");
  profile("user", "home.ovpn");
  auto found = monitor::openVPNConfigPath(view.openVPNDirs, "home");
  ASSERT_TRUE(found && *found);
  // The entry in auto is passed over because it is a folder, and config comes before user in the
  // view.
  EXPECT_EQ((*found)->path, base::utf8FromPath(tmp / "config" / "home.ovpn"));
  EXPECT_EQ((*found)->service, "");

  profile("auto", "work.ovpn");
  found = monitor::openVPNConfigPath(view.openVPNDirs, "work");
  ASSERT_TRUE(found && *found);
  // The service belongs to the folder, not to the profile: the same file in config would have an
  // empty one.
  EXPECT_EQ((*found)->service, "OpenVPNService");
}

TEST_F(TunnelFixture, OpenVPNAutoStartProfileNeedsTheRunningService) {
  profile("auto", "work.ovpn");
  // An OpenVPN adapter is up during the whole test, so only the service can hold the verdict back.
  adapters->adapters = {{"OpenVPN Data Channel Offload", "", true}};
  for (auto state : {ServiceState::NotInstalled, ServiceState::Stopped, ServiceState::Other}) {
    services->states["OpenVPNService"] = state;
    const auto r = openvpn("work");
    EXPECT_FALSE(r.connected);
    EXPECT_EQ(r.details, "OpenVPN service is not running");
    EXPECT_FALSE(r.err);
  }
  services->states["OpenVPNService"] = ServiceState::Running;
  EXPECT_TRUE(openvpn("work").connected);

  // A service that cannot be read is reported with an error and its own text, so that a caller can
  // tell "unknown" from "not running".
  services->queryError = base::Error("open service manager: access denied");
  const auto failed = openvpn("work");
  EXPECT_FALSE(failed.connected);
  EXPECT_EQ(failed.details, "OpenVPN service status unavailable");
  ASSERT_TRUE(failed.err);
  EXPECT_EQ(failed.err->message(), "open service manager: access denied");
}

TEST_F(TunnelFixture, OpenVPNVerdictFollowsAnyUpOpenVPNAdapter) {
  profile("user", "home.ovpn");
  // An adapter counts when it is up and its name or description marks it as OpenVPN's, in any
  // case: "OPENVPN Wintun" matches by name and "TAP-Windows Adapter V9" by description. One match
  // among several adapters is enough, and "openvp n" must not match.
  struct Case {
    std::vector<monitor::Adapter> adapters;
    bool connected;
  } cases[] = {
      {{}, false},
      {{{"OPENVPN Wintun", "", true}}, true},
      {{{"OpenVPN TAP", "", false}}, false},
      {{{"Ethernet", "Intel", true}, {"Local Area Connection 2", "TAP-Windows Adapter V9", true}}, true},
      {{{"Local", "OpenVPN Data Channel Offload", true}}, true},
      {{{"Ethernet", "vpn openvp n", true}}, false},
  };
  for (const auto& c : cases) {
    adapters->adapters = c.adapters;
    const auto r = openvpn("home");
    EXPECT_EQ(r.connected, c.connected);
    EXPECT_EQ(r.details, (c.connected ? "connected to home" : "not connected to home"));
  }
  EXPECT_TRUE(services->queried.empty());  // not an auto-start profile

  // With the adapters unreadable the profile is neither up nor down, so the result carries the
  // error as well.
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
    // Starts each row without services, so the state of the row before cannot stand in for a
    // service that is not listed.
    services->states.clear();
    if (c.state) services->states["WireGuardTunnel$wg0"] = *c.state;
    // The adapter list is empty throughout. This view does not set wireGuardByInterface, so the
    // tunnel's service alone decides.
    const auto r = monitor::tunnelStatus(base::Context::background(), view, "wireguard", "wg0");
    EXPECT_EQ(r.connected, c.connected);
    EXPECT_EQ(r.details, c.details);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.device, "wg0") << "the tunnel's adapter, for the network lock";
  }
  services->queryError = base::Error("query service: boom");
  const auto r = monitor::tunnelStatus(base::Context::background(), view, "wireguard", "wg0");
  EXPECT_EQ(r.details, "WireGuard tunnel status unavailable");
  EXPECT_TRUE(r.err);

  // The service query still fails at this point, but an unknown kind is turned away by its name
  // and never gets that far.
  const auto other = monitor::tunnelStatus(base::Context::background(), view, "ipsec", "x");
  EXPECT_EQ(other.details, "ipsec tunnels are not supported on this system");
}

// Answers `systemctl show` the way systemd does: every instance of an
// installed template service is loaded, and inactive until it is started;
// any other unit name is not found.
class StandInSystemd {
 public:
  // Name prefixes of the installed templates. Clearing the list plays a system where the package
  // is missing.
  std::vector<std::string> templates{"wg-quick@"};
  std::map<std::string, std::string> started;  // unit -> ActiveState
  // Unit names in the order they were asked for, so a test can compare the exact name the driver
  // built.
  std::vector<std::string> asked;

  base::CommandRunner runner() {
    // The runner keeps a pointer to this object, so the object has to outlive the service manager
    // that holds the runner. The fixtures ensure that by declaring it before their view.
    return [this](const base::Context&, const std::string& program, const std::vector<std::string>& args) {
      // The accepted form is "show", the property list, "--" and the unit, which makes four
      // arguments with the unit last. Other commands fail as systemctl would, with an exit status.
      if (program != "systemctl" || args.size() != 4 || args[0] != "show") {
        return base::RunOutput{"", base::Error("exit status 1")};
      }
      const std::string& unit = args[3];
      asked.push_back(unit);
      const bool instance = base::endsWith(unit, ".service") &&
                            std::any_of(templates.begin(), templates.end(),
                                        [&](const std::string& t) { return base::startsWith(unit, t); });
      if (!instance) return base::RunOutput{"LoadState=not-found\nActiveState=inactive\n", std::nullopt};
      const auto it = started.find(unit);
      // An instance that was never started is still loaded. A check therefore sees Stopped and not
      // NotInstalled.
      const std::string active = it == started.end() ? "inactive" : it->second;
      return base::RunOutput{"LoadState=loaded\nActiveState=" + active + "\n", std::nullopt};
    };
  }
};

// WireGuard on Linux: the interface carries the tunnel, the wg-quick unit
// can only veto.
class LinuxWireGuardFixture : public ::testing::Test {
 protected:
  LinuxWireGuardFixture() {
    view.services = monitor::newSystemdServiceManager(systemd.runner());
    view.adapters = adapters;
    view.wireGuardServicePrefix = "wg-quick@";
    view.wireGuardServiceSuffix = ".service";
    // Makes the adapter list decide, because wg-quick can bring an interface up without its unit
    // ever running.
    view.wireGuardByInterface = true;
  }
  monitor::StatusResult status(const std::string& name) {
    return monitor::tunnelStatus(base::Context::background(), view, "wireguard", name);
  }

  StandInSystemd systemd;
  std::shared_ptr<testsupport::FakeAdapterList> adapters = std::make_shared<testsupport::FakeAdapterList>();
  monitor::SystemView view;
};

// A tunnel the helper service runs: the service reads the peer's handshakes,
// which an interface that is up does not show; any other tunnel is judged by
// its interface.
TEST_F(LinuxWireGuardFixture, TheHelpersTunnelIsUpWhenTheHelperSaysSo) {
  view.tunnelsFromHelper = true;
  auto helper = std::make_shared<testsupport::FakeTunnelHelper>();
  // "up" and "down" from the helper settle the verdict whatever the interface shows. "missing" and
  // a helper that cannot be reached both leave it to the interface, and neither is an error.
  struct Case {
    const char* what;
    std::optional<std::string> helperState;  // nullopt: the helper cannot be reached
    bool interfaceUp;
    bool connected;
  } cases[] = {
      {"up by its handshake", "up", true, true},
      {"interface up, session expired", "down", true, false},
      {"not the service's tunnel, interface up", "missing", true, true},
      {"not the service's tunnel, interface down", "missing", false, false},
      {"no helper service, interface up", std::nullopt, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    adapters->adapters = {{"home", "", c.interfaceUp}};
    // The fake keeps its error between rows, so it has to be cleared before a row that expects an
    // answer.
    helper->statusError.reset();
    if (c.helperState) {
      helper->status = *c.helperState;
    } else {
      helper->statusError = base::Error("helper unavailable");
    }
    const auto r = monitor::tunnelStatus(base::Context::background(), view, "wireguard", "home", {.helper = helper});
    EXPECT_EQ(r.connected, c.connected);
    EXPECT_EQ(r.details, (c.connected ? "connected to home" : "not connected to home"));
    EXPECT_FALSE(r.err);
  }
  // The rows that fall back to the interface would pass without a helper too, so this makes sure
  // that it was asked.
  EXPECT_TRUE(helper->called("TunnelStatus"));
}

TEST_F(LinuxWireGuardFixture, ConnectedMeansTheInterfaceIsUpAndTheUnitHasNotFailed) {
  enum Iface { Absent, Down, Up };
  // The interface has to be there and up; an active unit cannot replace it. With the interface up,
  // only a failed unit turns the verdict, while an inactive or activating one leaves it alone.
  struct Case {
    const char* what;
    Iface iface;
    std::optional<std::string> unit;  // ActiveState of a started unit
    bool connected;
  } cases[] = {
      {"wg-quick up, no unit ever started", Up, std::nullopt, true},
      {"started by its unit", Up, "active", true},
      {"unit still starting", Up, "activating", true},
      {"unit failed", Up, "failed", false},
      {"interface deleted, unit stays active", Absent, "active", false},
      {"interface down, unit stays active", Down, "active", false},
      {"never started", Absent, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    adapters->adapters.clear();
    // Absent leaves the entry out of the list, while Down lists the interface with its up flag
    // cleared. Both have to read as not connected.
    if (c.iface != Absent) adapters->adapters.push_back({"home", "", c.iface == Up});
    adapters->adapters.push_back({"HOME", "", true});  // names are case-sensitive
    systemd.started.clear();
    if (c.unit) systemd.started["wg-quick@home.service"] = *c.unit;
    const auto r = status("home");
    EXPECT_EQ(r.connected, c.connected);
    EXPECT_EQ(r.details, (c.connected ? "connected to home" : "not connected to home"));
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.device, "home") << "the tunnel's interface, for the network lock";
  }
  // The name has 21 characters and a Linux interface name holds 15, so the device reported is the
  // shortened name and not the tunnel's own.
  EXPECT_EQ(status("provider-frankfurt-01").device, vpnrules::tunnelInterface("provider-frankfurt-01"));
}

TEST_F(LinuxWireGuardFixture, UnitNameEndsInServiceAndAMissingTemplateIsNotInstalled) {
  // "home.path" is a tunnel name, not a path unit.
  adapters->adapters = {{"home.path", "", true}};
  EXPECT_TRUE(status("home.path").connected);
  EXPECT_EQ(systemd.asked.back(), "wg-quick@home.path.service");

  // Without wg-quick's template no unit exists: the interface still decides.
  systemd.templates.clear();
  EXPECT_TRUE(status("home.path").connected);
  // With neither interface nor template the text says "not installed". In the "never started" row
  // above the template was there, and the same absent interface read as "not connected".
  const auto gone = status("wg0");
  EXPECT_FALSE(gone.connected);
  EXPECT_EQ(gone.details, "WireGuard tunnel wg0 is not installed");
}

TEST_F(LinuxWireGuardFixture, UnreadableUnitsOrInterfacesAreAFailedCheck) {
  // The interface is up in both halves, so a failure that was swallowed would show as a connected
  // tunnel.
  adapters->adapters = {{"wg0", "", true}};
  adapters->error = base::Error("list interfaces: out of memory");
  auto r = status("wg0");
  EXPECT_FALSE(r.connected);
  EXPECT_EQ(r.details, "WireGuard tunnel status unavailable");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message(), "list interfaces: out of memory");

  // Clears the first failure so that the second half fails through the units only.
  adapters->error.reset();
  // The new manager's systemctl cannot reach the bus, which leaves the unit's state unknown. Since
  // a failed unit would veto the tunnel, an interface that is up is not enough for a verdict here.
  view.services =
      monitor::newSystemdServiceManager([](const base::Context&, const std::string&, const std::vector<std::string>&) {
        return base::RunOutput{"Failed to connect to bus: No such file or directory\n", base::Error("exit status 1")};
      });
  r = status("wg0");
  EXPECT_FALSE(r.connected);
  EXPECT_EQ(r.details, "WireGuard tunnel status unavailable");
  EXPECT_TRUE(r.err);
}

// OpenVPN on Linux: folders run by systemd units (the client folder, the
// older one-folder layout) and the user's own folder; the device is the one
// the profile names.
class LinuxOpenVPNFixture : public ::testing::Test {
 protected:
  LinuxOpenVPNFixture() {
    for (const char* d : {"client", "etc", "user"}) std::filesystem::create_directories(tmp / d);
    // Replaces the WireGuard template, so only these two kinds of unit are known.
    systemd.templates = {"openvpn-client@", "openvpn@"};
    view.services = monitor::newSystemdServiceManager(systemd.runner());
    view.adapters = adapters;
    // The service here is a template name, and the profile's name goes in after the "@". The
    // user's folder names none, so its profiles are judged by their device alone.
    view.openVPNDirs = {{base::utf8FromPath(tmp / "client"), ".conf", "openvpn-client@.service"},
                        {base::utf8FromPath(tmp / "etc"), ".conf", "openvpn@.service"},
                        {base::utf8FromPath(tmp / "user"), ".ovpn"}};
    // Takes the device from the profile's "dev" line, instead of accepting any adapter that looks
    // like OpenVPN's.
    view.openVPNDeviceFromProfile = true;
  }
  void profile(const char* d, const std::string& file, const std::string& text) {
    ASSERT_TRUE(base::writeFileAtomic(tmp.path() / d / base::pathFromUTF8(file), text));
  }
  monitor::StatusResult openvpn(const std::string& name) {
    return monitor::openVPNStatus(base::Context::background(), view, name);
  }

  testsupport::TempDir tmp;
  StandInSystemd systemd;
  std::shared_ptr<testsupport::FakeAdapterList> adapters = std::make_shared<testsupport::FakeAdapterList>();
  monitor::SystemView view;
};

TEST_F(LinuxOpenVPNFixture, OnlyTheDeviceTheProfileNamesCounts) {
  using monitor::DeviceKind;
  // "dev tun" leaves the number to OpenVPN, so any of its tun devices will do, while "dev tun3"
  // admits only that one. The commented-out tun0 in the second file must not be read as the
  // device.
  profile("user", "dynamic.ovpn", "client\ndev tun\nremote vpn.example.com\n");
  profile("user", "fixed.ovpn", "client\n# dev tun0\ndev tun3\nremote vpn.example.com\n");
  profile("user", "layer2.ovpn", "client\ndev tap\nremote vpn.example.com\n");
  profile("user", "nodev.ovpn", "client\nremote vpn.example.com\n");
  // Both are up and of the right kind, but their names are not ones OpenVPN gives by itself.
  // Counting them would show a tunnel as connected because of another program's device.
  const monitor::Adapter otherVPN{"tailscale0", "tun device", true, DeviceKind::Tun};
  const monitor::Adapter vmTap{"vnet0", "tap device", true, DeviceKind::Tap};
  // The device named for the network lock: only one the profile fixes.
  struct Case {
    // An offload device counts as a tun device, and a tap device never serves a profile that asks
    // for tun. A device that is down does not count either.
    const char* profile;
    std::vector<monitor::Adapter> adapters;
    bool connected;
    // Left empty where the profile does not fix the device: "dynamic" over tun1 is connected and
    // still reports none, while "fixed" reports tun3 even when it is down.
    const char* device = "";
  } cases[] = {
      {"dynamic", {otherVPN, vmTap}, false},
      {"dynamic", {otherVPN, {"tun0", "tun device", true, DeviceKind::Tun}}, true},
      {"dynamic", {{"tun1", "OpenVPN offload device", true, DeviceKind::OpenVPNOffload}}, true},
      {"dynamic", {{"tun0", "tun device", false, DeviceKind::Tun}}, false},
      {"dynamic", {{"tap0", "tap device", true, DeviceKind::Tap}}, false},
      {"fixed", {{"tun0", "tun device", true, DeviceKind::Tun}}, false, "tun3"},
      {"fixed", {{"tun3", "OpenVPN offload device", true, DeviceKind::OpenVPNOffload}}, true, "tun3"},
      {"layer2", {{"tap0", "tap device", true, DeviceKind::Tap}}, true},
      // A profile without a device line: any device OpenVPN creates.
      {"nodev", {otherVPN}, false},
      {"nodev", {{"tap2", "tap device", true, DeviceKind::Tap}}, true},
  };
  for (const auto& c : cases) {
    adapters->adapters = c.adapters;
    const auto r = openvpn(c.profile);
    // The message reads the first adapter, so each row needs at least one.
    EXPECT_EQ(r.connected, c.connected) << c.profile << " over " << c.adapters[0].friendlyName;
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.device, c.device) << c.profile;
  }
  EXPECT_TRUE(systemd.asked.empty());  // the user's folder has no unit
}

// A tunnel the helper service runs has no profile file the user can read;
// its device carries the tunnel's name (shortened past 15 characters).
TEST_F(LinuxOpenVPNFixture, ServiceTunnelsAreSeenOnTheirNamedDevice) {
  using monitor::DeviceKind;
  // No profile is written in this test, so the lookup finds nothing and the device with the
  // tunnel's name decides. If it is a tun or tap device, its up flag gives the verdict. A device
  // of another kind or another name leaves the profile "not found", and so does the long name
  // unshortened.
  struct Case {
    const char* name;
    monitor::Adapter adapter;
    bool connected;
    const char* details;
  } cases[] = {
      {"work", {"work", "tun device", true, DeviceKind::Tun}, true, "connected to work"},
      {"work", {"work", "tun device", false, DeviceKind::Tun}, false, "not connected to work"},
      {"work", {"work", "ethernet", true, DeviceKind::Other}, false, "OpenVPN profile work was not found"},
      {"work", {"tun0", "tun device", true, DeviceKind::Tun}, false, "OpenVPN profile work was not found"},
      {"provider-frankfurt-01",
       {vpnrules::tunnelInterface("provider-frankfurt-01"), "tap device", true, DeviceKind::Tap},
       true,
       "connected to provider-frankfurt-01"},
      {"provider-frankfurt-01",
       {"provider-frankfurt-01", "tun device", true, DeviceKind::Tun},
       false,
       "OpenVPN profile provider-frankfurt-01 was not found"},
  };
  for (const auto& c : cases) {
    adapters->adapters = {c.adapter};
    const auto r = openvpn(c.name);
    EXPECT_EQ(r.connected, c.connected) << c.name << " over " << c.adapter.friendlyName;
    EXPECT_EQ(r.details, c.details) << c.name << " over " << c.adapter.friendlyName;
    // The device is reported as soon as the tunnel is recognised, even while it is down, and stays
    // empty when nothing was found.
    const bool found = r.details.find("was not found") == std::string::npos;
    EXPECT_EQ(r.device, found ? vpnrules::tunnelInterface(c.name) : "") << c.name;
  }
}

TEST_F(LinuxOpenVPNFixture, UnitFoldersNeedTheProfilesOwnUnitRunning) {
  // Only the last extension is cut off, so the profile is "x.path", and its unit name keeps the
  // dot.
  profile("client", "x.path.conf", "client\ndev tun\n");
  profile("etc", "legacy.conf", "client\ndev tun\n");
  // The device is up during the whole test, so each change of verdict below comes from the unit.
  adapters->adapters = {{"tun0", "tun device", true, monitor::DeviceKind::Tun}};
  struct Case {
    const char* profile;
    const char* unit;
  } cases[] = {
      {"x.path", "openvpn-client@x.path.service"},
      {"legacy", "openvpn@legacy.service"},
  };
  for (const auto& c : cases) {
    systemd.started.clear();
    const auto stopped = openvpn(c.profile);
    EXPECT_FALSE(stopped.connected);
    EXPECT_EQ(stopped.details, "OpenVPN service is not running");
    ASSERT_FALSE(systemd.asked.empty());
    // The folder picks the template: client leads to openvpn-client@, etc to openvpn@.
    EXPECT_EQ(systemd.asked.back(), c.unit);

    // For OpenVPN a failed unit reads the same as one that was never started.
    systemd.started[c.unit] = "failed";
    EXPECT_EQ(openvpn(c.profile).details, "OpenVPN service is not running");
    systemd.started[c.unit] = "active";
    EXPECT_EQ(openvpn(c.profile).details, "connected to " + std::string(c.profile));
  }
}

// A remote in the profile file is used as it stands and the helper is left alone. The helper is
// asked when the file names no server or is missing, and for WireGuard.
TEST_F(TunnelFixture, EndpointsFromTheProfileFileElseFromTheHelper) {
  const auto ctx = base::Context::background();
  auto helper = std::make_shared<testsupport::FakeTunnelHelper>();
  helper->endpoints = {{"helper.example.com", 51820, "udp"}};

  // The remote line has only host and port, so the protocol is taken from the separate proto line.
  profile("config", "home.ovpn", "client\nproto tcp\nremote vpn.example.com 443\n");
  EXPECT_EQ(monitor::tunnelEndpoints(ctx, view, "openvpn", "home", helper),
            (std::vector<Endpoint>{{"vpn.example.com", 443, "tcp"}}));
  EXPECT_TRUE(helper->endpointsAsked.empty());

  // No remotes in the file, or no file: the helper's answer.
  profile("user", "bare.ovpn", "client\n");
  EXPECT_EQ(monitor::tunnelEndpoints(ctx, view, "openvpn", "bare", helper), helper->endpoints);
  EXPECT_EQ(monitor::tunnelEndpoints(ctx, view, "openvpn", "nofile", helper), helper->endpoints);
  EXPECT_EQ(monitor::tunnelEndpoints(ctx, view, "wireguard", "wg0", helper), helper->endpoints);
  // The questions are kept in call order: bare, nofile, wg0. The first lookup, answered by the
  // file, added none.
  ASSERT_EQ(helper->endpointsAsked.size(), 3u);
  EXPECT_EQ(helper->endpointsAsked[0].Name, "bare");
  EXPECT_EQ(helper->endpointsAsked[0].Type, "openvpn");
  EXPECT_EQ(helper->endpointsAsked[2].Type, "wireguard");

  // Without a helper, or when it fails: nothing, and no error.
  EXPECT_TRUE(monitor::tunnelEndpoints(ctx, view, "wireguard", "wg0", nullptr).empty());
  // The helper fails from here on. Endpoints are returned as a plain list with no room for an
  // error, so a failure shows as an empty one.
  helper->endpointsError = base::Error("helper unavailable");
  EXPECT_TRUE(monitor::tunnelEndpoints(ctx, view, "openvpn", "nofile", helper).empty());
  EXPECT_TRUE(monitor::tunnelEndpoints(ctx, view, "ipsec", "x", helper).empty());
}

TEST_F(TunnelFixture, TheHelperServicesStartFileIsAnAutoStartProfile) {
  // What the helper service puts into config-auto to run its tunnel "work":
  // a pointer to the configuration in its own folder, no remote.
  profile("auto", "work.ovpn",
          "# Written by telvix-helper for tunnel work: its configuration is the service's own.\n"
          "config C:/ProgramData/Telvix/Helper/tunnels/work/openvpn.conf\n");
  // The adapter stays up to the end, so the service and the start file alone move the verdict.
  adapters->adapters = {{"OpenVPN Data Channel Offload", "", true}};
  services->states["OpenVPNService"] = ServiceState::Stopped;
  EXPECT_EQ(openvpn("work").details, "OpenVPN service is not running");
  services->states["OpenVPNService"] = ServiceState::Running;
  EXPECT_TRUE(openvpn("work").connected);
  // Taken down, the file is gone.
  std::filesystem::remove(tmp / "auto" / "work.ovpn");
  // Service and adapter are both still up, but without the start file the profile is not found.
  EXPECT_FALSE(openvpn("work").connected);

  // The file is back but has no remote line, and the "config" pointer is not followed, so the
  // endpoints have to come from the helper.
  profile("auto", "work.ovpn", "config C:/ProgramData/Telvix/Helper/tunnels/work/openvpn.conf\n");
  auto helper = std::make_shared<testsupport::FakeTunnelHelper>();
  helper->endpoints = {{"vpn.example.com", 1194, "udp"}};
  EXPECT_EQ(monitor::tunnelEndpoints(base::Context::background(), view, "openvpn", "work", helper), helper->endpoints)
      << "the servers come from the helper";
}

TEST_F(TunnelFixture, ListsProfilesFolderByFolderWithoutRepeats) {
  // Names are sorted within a folder, so "a" comes before "b" although it was written later. "A"
  // in the user folder repeats "a" in another case and is dropped. Upper.OVPN and notes.txt fail
  // the extension test, "c.d" keeps its inner dot, and the missing folder added below is passed
  // over without an error.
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

namespace {

// A user's own tunnel on Linux: its device's counters and probes, as a
// kernel shows them, over a clock the test moves.
class UserTunnelFixture : public ::testing::Test {
 protected:
  UserTunnelFixture() {
    view.services = services;
    view.adapters = adapters;
    view.wireGuardServicePrefix = "wg-quick@";
    view.wireGuardServiceSuffix = ".service";
    view.wireGuardByInterface = true;
    view.openVPNDeviceFromProfile = true;
    // One folder without a service, so no unit can hold an OpenVPN profile back.
    view.openVPNDirs = {{base::utf8FromPath(tmp.path()), ".ovpn"}};
    view.tunnelsFromHelper = true;
    // An empty optional means that the device has no counters to offer, which is not the same as a
    // failed read. The two known devices share one set of counters, so traffic shows on both.
    view.tunnelCounters = [this](const std::string& device) -> base::Result<std::optional<monitor::TunnelCounters>> {
      if (device != "home" && device != "tun0") return std::optional<monitor::TunnelCounters>{};
      return std::optional<monitor::TunnelCounters>{counters};
    };
    // The probe itself raises the sent counter, as a real packet would. An answer is counted
    // before the call returns, so the next reading of the counters already includes it.
    view.probeTunnel = [this](const std::string&) {
      ++probes;
      ++counters.sent;
      if (peerAnswers) ++counters.received;  // a server that answers at once
      return true;
    };
    adapters->adapters = {{"home", "", true}, {"tun0", "tun device", true, monitor::DeviceKind::Tun}};
    // The watch remembers what earlier checks saw. A silence can only be measured when the checks
    // of a test share one watch, and a new one starts without history.
    deps.watch = std::make_shared<monitor::TunnelWatch>();
    // Only a pointer is kept; the clock is declared before deps and so outlives it.
    deps.clock = &clock;
  }
  // Takes the full path: the helper if a test sets one, then the view, then the watch with its
  // counters and probes.
  monitor::StatusResult check(const char* kind, const std::string& name) {
    return monitor::tunnelStatus(base::Context::background(), view, kind, name, deps);
  }

  testsupport::TempDir tmp;
  std::shared_ptr<testsupport::FakeServiceManager> services = std::make_shared<testsupport::FakeServiceManager>();
  std::shared_ptr<testsupport::FakeAdapterList> adapters = std::make_shared<testsupport::FakeAdapterList>();
  testsupport::FakeClock clock;
  monitor::SystemView view;
  monitor::DriverDeps deps;
  monitor::TunnelCounters counters{100, 50};
  // Decides whether a probe also raises the received counter; turning it off plays a server that
  // has gone away.
  bool peerAnswers = true;
  int probes = 0;
};

TEST_F(UserTunnelFixture, ASilentWireGuardPeerIsDisconnectedAnIdleOneIsNot) {
  // Idle, no keep-alive: each check's probe is answered, for minutes.
  for (int i = 0; i < 60; ++i) {
    EXPECT_EQ(check("wireguard", "home").details, "connected to home");
    clock.advance(5s);
  }
  // The bound asks for a probe at no less than every second check. Without probes an idle tunnel
  // would look the same as a dead one.
  EXPECT_GE(probes, 30);
  // The server goes away: the probe after it is not answered.
  peerAnswers = false;
  std::string details;
  int checks = 0;
  // Counts the checks that still say connected after the server has gone, and keeps the first
  // other text for the comparison below. The limit of 10 ends the loop if the verdict never comes.
  for (; checks < 10 && (details = check("wireguard", "home").details) == "connected to home"; ++checks) {
    clock.advance(5s);
  }
  EXPECT_EQ(details, "not connected to home: nothing came through the tunnel for 15s");
  // The clock moves 5 s after each connected check, so at most four of them may pass before the
  // verdict.
  EXPECT_LE(checks * 5, 20) << "seconds from the silence to the verdict";
  // Asked at every check from then on, a server that comes back is seen
  // at the next one.
  peerAnswers = true;
  clock.advance(5s);
  // Its result is left open: this check sends the probe that gets answered, and the next one reads
  // the raised counter.
  check("wireguard", "home");
  EXPECT_EQ(check("wireguard", "home").details, "connected to home");
}

TEST_F(UserTunnelFixture, APeerNeverSeenToAnswerIsNotCondemnedForSilence) {
  // A userspace WireGuard keeps its keep-alives out of the counters, and
  // this server answers no probe: nothing here tells idle from gone.
  peerAnswers = false;
  // The 100 s are far beyond the 15 s that condemned the peer above. The difference is that no
  // probe was ever answered on this watch, so silence proves nothing.
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(check("wireguard", "home").connected) << i;
    clock.advance(5s);
  }
}

TEST_F(UserTunnelFixture, AUsersOpenVPNThatLeavesTrafficUnansweredIsDisconnected) {
  // The first keepalive number is the ping period, which sets how long a silence this profile may
  // have: 30 s and a quarter of it as slack, 37.5 s.
  ASSERT_TRUE(base::writeFileAtomic(tmp.path() / "home.ovpn", "client\ndev tun\nkeepalive 30 120\n"));
  peerAnswers = false;  // and answers no probe
  EXPECT_TRUE(check("openvpn", "home").connected);
  // What the system sends gets nothing back for the profile's ping period
  // and its slack (30 s + 7.5 s).
  for (int i = 0; i < 8; ++i) {
    clock.advance(5s);
    // Traffic beyond the probes is what counts against a server that never answered one. With
    // probes alone, the WireGuard peer in the test before stays connected.
    counters.sent += 10;
    EXPECT_TRUE(check("openvpn", "home").connected) << i;
  }
  // Now at 45 s, the silence has lasted 40 s, which is past 37.5 s.
  clock.advance(5s);
  counters.sent += 10;
  const auto r = check("openvpn", "home");
  EXPECT_FALSE(r.connected);
  EXPECT_EQ(r.details, "not connected to home: nothing came through the tunnel for 40s");
}

// The same tunnels as Windows shows them: a WireGuard tunnel service
// ("WireGuardTunnel$home") keeps its adapter up without a peer, and an
// OpenVPN adapter stays up while OpenVPN retries. The adapter's counters
// and a probe decide, as on Linux.
class WindowsUserTunnelFixture : public UserTunnelFixture {
 protected:
  // Runs after the base constructor and overwrites its Linux settings; the counters, the probe,
  // the watch and the clock stay as they are.
  WindowsUserTunnelFixture() {
    view.wireGuardServicePrefix = "WireGuardTunnel$";
    view.wireGuardServiceSuffix.clear();
    view.wireGuardByInterface = false;
    view.openVPNDeviceFromProfile = false;
    view.tunnelsFromHelper = false;
    // Without the running service the tunnel would read as not installed, and the counters would
    // not come into play.
    services->states["WireGuardTunnel$home"] = ServiceState::Running;
    adapters->adapters = {{"home", "WireGuard Tunnel", true}, {"tun0", "TAP-Windows Adapter V9", true}};
    // OpenVPN's adapter on Windows is found by its description.
    EXPECT_TRUE(base::writeFileAtomic(tmp.path() / "office.ovpn", "client\ndev tun\nkeepalive 10 60\n"));
  }
};

TEST_F(WindowsUserTunnelFixture, ASilentServerIsDisconnectedWithin20sAnIdleTunnelIsNot) {
  struct Case {
    const char* kind;
    const char* name;
    const char* device;
  };
  for (const Case& c : {Case{"wireguard", "home", "home"}, Case{"openvpn", "office", "tun0"}}) {
    SCOPED_TRACE(c.kind);
    // A new watch for each kind, so that the silence at the end of the first round does not weigh
    // on the second.
    deps.watch = std::make_shared<monitor::TunnelWatch>();
    peerAnswers = true;
    const std::string up = std::string("connected to ") + c.name;
    // Idle for minutes: each probe is answered.
    for (int i = 0; i < 40; ++i) {
      EXPECT_EQ(check(c.kind, c.name).details, up) << i;
      clock.advance(5s);
    }
    peerAnswers = false;
    int seconds = 0;
    // The time is added only after a check that still says connected, so the value left over is
    // the age of the silence at the first check that does not. The bound of 30 ends the loop if
    // the verdict never comes.
    for (; seconds <= 30 && check(c.kind, c.name).connected; seconds += 5) clock.advance(5s);
    EXPECT_LE(seconds, 20) << "seconds from the silence to the verdict";
    // Asked once more without moving the clock, the verdict has to stand.
    EXPECT_FALSE(check(c.kind, c.name).connected);
  }
}

TEST_F(WindowsUserTunnelFixture, TwoOpenVPNAdaptersUpLeaveTheProfileToItsAdapter) {
  // Which of two adapters carries this profile cannot be told: neither
  // is judged, and a silent one never condemns the profile.
  adapters->adapters.push_back({"OpenVPN Wintun", "Wintun Userspace Tunnel", true});
  peerAnswers = false;
  // 50 s of silence would condemn a tunnel with a single adapter, as the test above shows.
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(check("openvpn", "office").connected) << i;
    clock.advance(5s);
  }
  // With no adapter chosen there is nothing to send a probe through.
  EXPECT_EQ(probes, 0);
}

// A tunnel the helper runs: its verdict comes first, from what only it
// can read; "missing" or no answer leaves the OS's view to decide. A helper
// that hangs costs a check its limit, not the loop.
TEST_F(UserTunnelFixture, TheHelpersVerdictFirstWithinItsLimit) {
  // Only TunnelStatus matters here; the other methods are there because the interface requires
  // them.
  class StuckHelper final : public vpnconn::TunnelHelper {
   public:
    base::Result<vpnconn::TunnelState> TunnelStatus(const base::Context& ctx, const vpnconn::Connection&) override {
      // Blocks until the context ends. The one that check() passes in never ends by itself, so the
      // call returns only if the driver puts its own limit on it.
      ctx.wait();
      return base::fail(*ctx.err());
    }
    base::Result<void> ApplyTunnel(const base::Context&, const vpnconn::Connection&, const vpnconn::Secrets&) override {
      return base::ok();
    }
    base::Result<vpnconn::CertRef> ImportMachineCert(const base::Context&, const std::string&,
                                                     const std::string&) override {
      return base::fail("unused");
    }
    base::Result<void> RemoveTunnel(const base::Context&, const vpnconn::Connection&) override { return base::ok(); }
    base::Result<void> TunnelDown(const base::Context&, const vpnconn::Connection&) override { return base::ok(); }
    base::Result<std::vector<netlock::Endpoint>> TunnelEndpoints(const base::Context&,
                                                                 const vpnconn::Connection&) override {
      return std::vector<netlock::Endpoint>{};
    }
    base::Result<void> TunnelUp(const base::Context&, const vpnconn::Connection&) override { return base::ok(); }
  };
  auto helper = std::make_shared<testsupport::FakeTunnelHelper>();
  deps.helper = helper;
  // The first pass starts with the adapter up, so "down" has to beat what the OS shows. Once the
  // adapters are cleared, "up" can only come from the helper, and "missing" finds no device to
  // fall back on.
  for (const char* kind : {"wireguard", "openvpn"}) {
    helper->status = "down";
    EXPECT_EQ(check(kind, "home").details, "not connected to home") << kind;
    helper->status = "up";
    adapters->adapters.clear();
    EXPECT_EQ(check(kind, "home").details, "connected to home") << kind;
    helper->status = "missing";
    EXPECT_FALSE(check(kind, "home").connected) << kind << ": the OS shows no device";
  }
  deps.helper = std::make_shared<StuckHelper>();
  // This limit runs in real time, since nothing moves the fake clock during the call.
  deps.helperLimit = 200ms;
  // Puts back the interface that the loop cleared: after the limit it has to carry the verdict.
  adapters->adapters = {{"home", "", true}};
  // Measured with the real clock. The 5 s allowed are far more than the 200 ms limit, so a slow
  // machine does not fail the test, while a helper call without a limit would never return.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(check("wireguard", "home").connected);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
