/*
 * Checks the Windows system view and the phonebook reader against real files in a temporary tree.
 * The fixture points the known-folder variables at that tree, and each test then writes the
 * profiles and phonebooks it needs before it asks for folders, tunnel status, the profile list or
 * endpoints. Service states are not faked, so the status test expects a machine without the
 * OpenVPN service and without a wg0 tunnel.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/fs.h"
#include "monitor/discovery.h"
#include "monitor/driver.h"
#include "monitor/system_view.h"
#include "ras/phonebook_reader.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

// The real Windows view with the known folders pointed at a temporary tree.
class WindowsViewFixture : public ::testing::Test {
 protected:
  WindowsViewFixture() {
    for (const char* d :
         {"pf/OpenVPN/config-auto", "pf/OpenVPN/config", "home/OpenVPN/config",
          "appdata/Microsoft/Network/Connections/Pbk", "programdata/Microsoft/Network/Connections/Pbk"}) {
      std::filesystem::create_directories(tmp / d);
    }
  }
  // make_preferred turns the slashes of rel into backslashes, so the result compares equal to
  // paths the view joins with backslashes.
  std::string p(const char* rel) { return base::utf8FromPath((tmp / rel).make_preferred()); }
  void write(const char* rel, const std::string& text) { ASSERT_TRUE(base::writeFileAtomic(tmp / rel, text)); }

  // Must stay the first member: the variables below are initialised through p(), which reads tmp.
  testsupport::TempDir tmp;
  testsupport::ScopedEnv pf{"ProgramFiles", p("pf")};
  testsupport::ScopedEnv home{"USERPROFILE", p("home")};
  testsupport::ScopedEnv appData{"AppData", p("appdata")};
  testsupport::ScopedEnv programData{"ProgramData", p("programdata")};
};

TEST_F(WindowsViewFixture, FoldersAndPhonebooksFollowTheEnvironment) {
  const std::vector<monitor::OpenVPNConfigDir> want = {{p("pf") + "\\OpenVPN\\config-auto", ".ovpn", "OpenVPNService"},
                                                       {p("pf") + "\\OpenVPN\\config", ".ovpn"},
                                                       {p("home") + "\\OpenVPN\\config", ".ovpn"}};
  EXPECT_EQ(monitor::openVPNConfigDirs(), want);
  EXPECT_EQ(ras::phonebookPaths(),
            (std::vector<std::string>{p("appdata") + "\\Microsoft\\Network\\Connections\\Pbk\\rasphone.pbk",
                                      p("programdata") + "\\Microsoft\\Network\\Connections\\Pbk\\rasphone.pbk"}));
  // An unset and an empty variable both drop their folders. Without ProgramFiles only the home
  // folder is left of three, and with AppData empty only the ProgramData phonebook.
  testsupport::ScopedEnv noPf{"ProgramFiles", std::nullopt};
  testsupport::ScopedEnv noAppData{"AppData", ""};
  EXPECT_EQ(monitor::openVPNConfigDirs().size(), 1u);
  EXPECT_EQ(ras::phonebookPaths().size(), 1u);
}

TEST_F(WindowsViewFixture, TunnelChecksUnderTheSystemServiceManager) {
  write("pf/OpenVPN/config-auto/work.ovpn", "client\nremote work.example.com 1194\n");
  write("home/OpenVPN/config/home.ovpn", "client\nremote home.example.com 443 tcp\n");
  const auto ctx = base::Context::background();
  // No OpenVPN service is installed here, whatever the adapters say.
  const auto work = monitor::platformTunnelStatus(ctx, "openvpn", "work", {});
  EXPECT_FALSE(work.connected);
  EXPECT_EQ(work.details, "OpenVPN service is not running");
  EXPECT_FALSE(work.err);

  // The verdict itself is not checked, because it depends on the adapters of the machine that runs
  // the test.
  const auto homeStatus = monitor::platformTunnelStatus(ctx, "openvpn", "home", {});
  EXPECT_FALSE(homeStatus.err) << homeStatus.err->message();
  EXPECT_EQ(monitor::platformTunnelEndpoints(ctx, "openvpn", "home", nullptr),
            (std::vector<netlock::Endpoint>{{"home.example.com", 443, "tcp"}}));

  const auto wg = monitor::platformTunnelStatus(ctx, "wireguard", "wg0", {});
  EXPECT_FALSE(wg.connected);
  EXPECT_EQ(wg.details, "WireGuard tunnel wg0 is not installed");
  EXPECT_FALSE(wg.err);
}

TEST_F(WindowsViewFixture, DiscoveryAndEndpointsFromPhonebooksAndFolders) {
  write("appdata/Microsoft/Network/Connections/Pbk/rasphone.pbk",
        "[Office]\r\nVpnStrategy=5\r\nPhoneNumber=203.0.113.5:8443\r\n[b]\r\nVpnStrategy=3\r\n");
  write("programdata/Microsoft/Network/Connections/Pbk/rasphone.pbk",
        "[office]\r\nVpnStrategy=3\r\nPhoneNumber=198.51.100.1\r\n[Shared]\r\n");
  write("pf/OpenVPN/config-auto/work.ovpn", "client\n");
  write("home/OpenVPN/config/Work.ovpn", "client\n");
  write("home/OpenVPN/config/Upper.OVPN", "client\n");

  // Not one overall sort: the AppData phonebook's entries come first, then the OpenVPN profile,
  // then what ProgramData adds. "office" and "Work" repeat earlier names in another case and drop
  // out, and Upper.OVPN is passed over because the extension must match in case.
  const std::vector<monitor::ProfileEntry> want = {
      {"b", "ras", "l2tp"}, {"Office", "ras", "sstp"}, {"work", "openvpn", "openvpn"}, {"Shared", "ras", ""}};
  EXPECT_EQ(monitor::ListProfileEntries(), want);

  const auto ctx = base::Context::background();
  // The name is trimmed and matched without regard to case, and the AppData entry wins over
  // "office" in ProgramData.
  EXPECT_EQ(monitor::platformEndpoints(ctx, " OFFICE "),
            (std::vector<netlock::Endpoint>{{"203.0.113.5", 8443, "tcp"}}));
  EXPECT_TRUE(monitor::platformEndpoints(ctx, "nobody").empty());
}

}  // namespace
