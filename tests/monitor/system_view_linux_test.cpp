#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/fs.h"
#include "monitor/discovery.h"
#include "monitor/driver.h"
#include "monitor/system_view.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

// The real Linux view with stand-ins for systemctl and nmcli first on PATH
// and the user's configuration folder in a temporary tree.
class LinuxViewFixture : public ::testing::Test {
 protected:
  LinuxViewFixture() {
    std::filesystem::create_directories(tmp / "bin");
    std::filesystem::create_directories(tmp / "config" / "openvpn");
  }
  void script(const std::string& name, const std::string& body) {
    const auto p = tmp / "bin" / name;
    std::ofstream(p) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  }
  void ovpn(const std::string& file) {
    ASSERT_TRUE(base::writeFileAtomic(tmp / "config" / "openvpn" / file, "client\nremote vpn.example.com 1194\n"));
  }

  testsupport::TempDir tmp;
  testsupport::ScopedEnv config{"XDG_CONFIG_HOME", base::utf8FromPath(tmp / "config")};
  testsupport::ScopedEnv path{"PATH", base::utf8FromPath(tmp / "bin") + ":" + base::getEnv("PATH")};
};

TEST_F(LinuxViewFixture, FoldersAreTheUnitRunOnesThenTheUsersOwn) {
  const std::vector<monitor::OpenVPNConfigDir> want = {{"/etc/openvpn/client", ".conf", "openvpn-client@.service"},
                                                       {"/etc/openvpn", ".conf", "openvpn@.service"},
                                                       {base::utf8FromPath(tmp / "config") + "/openvpn", ".ovpn", ""}};
  EXPECT_EQ(monitor::openVPNConfigDirs(), want);
}

// Takes away the right to look into a folder for the life of the object:
// by its mode, and for root (who ignores modes) by acting as "nobody".
class NoSearchRight {
 public:
  explicit NoSearchRight(const std::filesystem::path& dir) : dir_(dir) {
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
    if (::geteuid() == 0) {
      asNobody_ = ::seteuid(65534) == 0;
    } else {
      std::filesystem::permissions(dir_, std::filesystem::perms::none);
    }
  }
  ~NoSearchRight() {
    if (asNobody_) (void)::seteuid(0);
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
  }
  NoSearchRight(const NoSearchRight&) = delete;
  NoSearchRight& operator=(const NoSearchRight&) = delete;

 private:
  std::filesystem::path dir_;
  bool asNobody_ = false;
};

TEST_F(LinuxViewFixture, AProfileFolderThatCannotBeSearchedIsNotReadableNotMissing) {
  ovpn("y.ovpn");
  const auto ctx = base::Context::background();
  monitor::StatusResult r;
  {
    NoSearchRight denied(tmp / "config" / "openvpn");
    r = monitor::platformTunnelStatus(ctx, "openvpn", "y", {});
  }
  EXPECT_FALSE(r.connected);
  EXPECT_EQ(r.details, "OpenVPN profile y is not readable");
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err->message().find("ermission denied"), std::string::npos) << r.err->message();
}

TEST_F(LinuxViewFixture, WireGuardVerdictFollowsTheInterfaceNotTheUnit) {
  // Like systemd, the stand-in has every wg-quick@ instance loaded, inactive
  // unless started. The interfaces are the machine's own: "lo" is up on
  // every machine.
  script("systemctl",
         "case \"$4\" in\n"
         "  wg-quick@gone.service) printf 'LoadState=loaded\\nActiveState=active\\n' ;;\n"
         "  wg-quick@*.service) printf 'LoadState=loaded\\nActiveState=inactive\\n' ;;\n"
         "  *) printf 'LoadState=not-found\\nActiveState=inactive\\n' ;;\n"
         "esac\n");
  const auto ctx = base::Context::background();
  struct Case {
    const char* name;
    bool connected;
    std::string details;
  } cases[] = {
      {"lo", true, "connected to lo"},               // brought up without a unit
      {"gone", false, "not connected to gone"},      // the unit outlived its interface
      {"x.path", false, "not connected to x.path"},  // a tunnel name, not a path unit
  };
  for (const auto& c : cases) {
    const auto r = monitor::platformTunnelStatus(ctx, "wireguard", c.name, {});
    EXPECT_EQ(r.connected, c.connected) << c.name;
    EXPECT_EQ(r.details, c.details);
    EXPECT_FALSE(r.err) << r.err->message();
  }
  // A name systemd could not take as a unit is a failed check, not a
  // command line.
  const auto bad = monitor::platformTunnelStatus(ctx, "wireguard", "my tunnel", {});
  EXPECT_EQ(bad.details, "WireGuard tunnel status unavailable");
  ASSERT_TRUE(bad.err);
}

// The connected side, with a real tun device up, is in the netns lane
// (adapters_netns_linux_test); no machine has this profile's device.
TEST_F(LinuxViewFixture, OpenVPNProfileInTheUsersFolderIsCheckedByAdapter) {
  ASSERT_TRUE(base::writeFileAtomic(tmp / "config" / "openvpn" / "y.ovpn",
                                    "client\ndev tvxnone9\nremote vpn.example.com 1194\n"));
  const auto ctx = base::Context::background();
  const auto r = monitor::platformTunnelStatus(ctx, "openvpn", "y", {});
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.details, "not connected to y");
  EXPECT_FALSE(r.connected);

  const auto missing = monitor::platformTunnelStatus(ctx, "openvpn", "nope", {});
  EXPECT_EQ(missing.details, "OpenVPN profile nope was not found");
  EXPECT_EQ(monitor::platformTunnelEndpoints(ctx, "openvpn", "y", nullptr),
            (std::vector<netlock::Endpoint>{{"vpn.example.com", 1194, "udp"}}));
}

TEST_F(LinuxViewFixture, OnlyActivatedNetworkManagerConnectionsCountAsConnected) {
  // Like nmcli, the stand-in prints the fields asked for with -f.
  script("nmcli",
         "[ \"$1 $2 $4 $5 $6\" = \"-t -f connection show --active\" ] || exit 2\n"
         "case \"$3\" in\n"
         "  NAME,TYPE) printf 'Office:vpn\\nHome:vpn\\nwg0:wireguard\\n' ;;\n"
         "  NAME,TYPE,STATE) printf 'Office:vpn:activated\\nHome:vpn:activating\\nwg0:wireguard:deactivating\\n' ;;\n"
         "  *) exit 2 ;;\n"
         "esac\n");
  const config::Config cfg{};
  const auto ctx = base::Context::background();
  struct Case {
    const char* name;
    bool connected;
    std::string details;
  } cases[] = {
      {"office", true, "connected to office"},
      {"Home", false, "not connected to Home"},
      {"wg0", false, "not connected to wg0"},
  };
  for (const auto& c : cases) {
    const auto r = monitor::platformStatus(ctx, c.name, cfg);
    EXPECT_EQ(r.connected, c.connected) << c.name;
    EXPECT_EQ(r.details, c.details);
    EXPECT_FALSE(r.err) << r.err->message();
  }
}

TEST_F(LinuxViewFixture, DiscoveryFindsNetworkManagerUnitsAndFiles) {
  script("nmcli",
         "if [ \"$4\" = uuid ]; then\n"
         "  printf 'connection.type:vpn\\nvpn.service-type:org.freedesktop.NetworkManager.sstp\\n"
         "vpn.data:gateway = s.example.com\\n'\n"
         "else\n"
         "  printf 'Wired:u0:802-3-ethernet\\nOffice:u1:vpn\\n'\n"
         "fi\n");
  script("systemctl",
         "case \"$1\" in\n"
         "  list-units) printf 'wg-quick@wg0.service loaded active exited WireGuard\\n' ;;\n"
         "  *) exit 1 ;;\n"
         "esac\n");
  ovpn("home.ovpn");
  const std::vector<monitor::ProfileEntry> want = {
      {"Office", "ras", "sstp"}, {"home", "openvpn", "openvpn"}, {"wg0", "wireguard", "wireguard"}};
  EXPECT_EQ(monitor::ListProfileEntries(), want);
  EXPECT_EQ(monitor::ListProfiles(), (std::vector<std::string>{"Office", "OpenVPN: home", "WireGuard: wg0"}));
  EXPECT_EQ(monitor::platformEndpoints(base::Context::background(), "office"),
            (std::vector<netlock::Endpoint>{{"s.example.com", 443, "tcp"}}));
}

}  // namespace
