/*
 * Checks how VPN profiles from RAS entries, WireGuard services and OpenVPN folders are gathered,
 * then deduplicated and sorted by their folded display text. A fixture supplies a SystemView made
 * of fakes and temporary folders; each test sets its sources first and then lists. Display and
 * ParseProfile are also checked as a pair, because display text is read back into kind and name.
 */
#include "monitor/discovery.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/fs.h"
#include "monitor/monitor.h"
#include "support/fake_monitor_os.h"
#include "support/temp_dir.h"

namespace {

using monitor::ProfileEntry;

class DiscoveryFixture : public ::testing::Test {
 protected:
  DiscoveryFixture() {
    for (const char* d : {"auto", "config", "user"}) std::filesystem::create_directories(tmp / d);
    view.services = services;
    view.wireGuardServicePrefix = "WireGuardTunnel$";
    view.openVPNDirs = {{dir("auto"), ".ovpn"}, {dir("config"), ".ovpn"}, {dir("user"), ".ovpn"}};
    // Captures this and reads ras at call time, so a test can assign ras after the fixture is
    // built.
    view.rasProfiles = [this](const base::Context&) { return ras; };
  }
  std::string dir(const char* d) { return base::utf8FromPath(tmp / d); }
  // A failed ASSERT leaves only this helper; the test is marked as failed but goes on.
  void file(const char* d, const char* name) { ASSERT_TRUE(base::writeFileAtomic(tmp / d / name, "client\n")); }
  std::vector<ProfileEntry> list() { return monitor::listProfileEntries(base::Context::background(), view); }

  testsupport::TempDir tmp;
  std::shared_ptr<testsupport::FakeServiceManager> services = std::make_shared<testsupport::FakeServiceManager>();
  std::vector<ras::RasProfile> ras;
  monitor::SystemView view;
};

TEST_F(DiscoveryFixture, CollectsInOrderThenDedupesAndSortsByDisplayText) {
  ras = {{"b", ""}, {"A", "l2tp"}, {"Office", "sstp"}, {"office", ""}, {"", "l2tp"}};
  services->names = {"Spooler", "WireGuardTunnel$wg0", "wireguardtunnel$Home", "WireGuardTunnel$"};
  file("auto", "a.ovpn");
  file("user", "A.ovpn");  // same profile, later folder
  file("user", "Up.OVPN");

  const auto collected = monitor::collectProfiles(base::Context::background(), view);
  // Five RAS entries, the unnamed one included, two tunnels and one OpenVPN profile make 8.
  // Spooler lacks the prefix, "WireGuardTunnel$" names no tunnel, A.ovpn repeats a profile from an
  // earlier folder, and Up.OVPN is not matched by ".ovpn". The list then loses the unnamed entry
  // and the second "office", leaving 6.
  ASSERT_EQ(collected.size(), 8u);
  EXPECT_EQ(collected[6], (ProfileEntry{"Home", "wireguard", "wireguard"}));
  EXPECT_EQ(collected[7], (ProfileEntry{"a", "openvpn", "openvpn"}));

  const std::vector<ProfileEntry> want = {
      {"A", "ras", "l2tp"},
      {"b", "ras", ""},
      {"Office", "ras", "sstp"},  // the user's copy; the second one is dropped
      {"a", "openvpn", "openvpn"},
      {"Home", "wireguard", "wireguard"},
      {"wg0", "wireguard", "wireguard"},
  };
  EXPECT_EQ(list(), want);

  std::vector<std::string> shown;
  for (const auto& e : want) shown.push_back(e.Display());
  EXPECT_EQ(shown, (std::vector<std::string>{"A", "b", "Office", "OpenVPN: a", "WireGuard: Home", "WireGuard: wg0"}));
}

TEST_F(DiscoveryFixture, SameNameOfDifferentKindsIsListedTwice) {
  ras = {{"a", ""}, {"OpenVPN: x", ""}};
  file("config", "a.ovpn");
  file("config", "x.ovpn");
  services->listError = base::Error("enumerate services: access denied");  // only fewer entries
  const auto got = list();
  const std::vector<ProfileEntry> want = {{"a", "ras", ""}, {"a", "openvpn", "openvpn"}, {"OpenVPN: x", "ras", ""}};
  // "openvpn: x" is the folded display text of both the RAS entry and the
  // OpenVPN profile x: the first collected (the RAS entry) stays.
  EXPECT_EQ(got, want);
  // Such a RAS entry's display text reads back as an OpenVPN profile.
  EXPECT_EQ(monitor::ParseProfile(got[2].Display()), (std::pair<monitor::Kind, std::string>{"openvpn", "x"}));
}

TEST_F(DiscoveryFixture, SortIsByteWiseOnFoldedText) {
  ras = {{"\xC3\x84rger", ""}, {"Zed", ""}, {"_under", ""}, {"alpha", ""}};
  const auto got = list();
  std::vector<std::string> names;
  for (const auto& e : got) names.push_back(e.Name);
  // Folding puts "zed" after "alpha"; unfolded, "Z" (0x5A) would come before "_" (0x5F). The
  // umlaut starts with byte 0xC3 and goes last, which holds only if bytes are compared as
  // unsigned.
  EXPECT_EQ(names, (std::vector<std::string>{"_under", "alpha", "Zed", "\xC3\x84rger"}));
}

TEST(ProfileDisplay, RoundTripsThroughParseProfile) {
  // Only kind and name survive the trip: a RAS entry is shown without a prefix, so its "l2tp"
  // can't be recovered from the text.
  for (const ProfileEntry& e : {ProfileEntry{"home", "openvpn", "openvpn"},
                                ProfileEntry{"wg0", "wireguard", "wireguard"}, ProfileEntry{"Office", "ras", "l2tp"}}) {
    EXPECT_EQ(monitor::ParseProfile(e.Display()), (std::pair<monitor::Kind, std::string>{e.Kind, e.Name}));
  }
}

}  // namespace
