/*
 * Checks how ParseWGConf turns the text of a WireGuard profile into options, a peer endpoint, a
 * map of secrets and a list of dropped settings, or into one error message. Good and bad profiles
 * come from fixture files or are built in place, many of them with conf(), whose fixed line layout
 * the expected line numbers rely on. Messages are compared as whole strings, so a change of
 * wording or of line counting in the parser shows up here. The last test calls the list, CIDR and
 * endpoint helpers directly.
 */
#include "vpnimport/wg_import.h"

#include <gtest/gtest.h>

#include "testdata.h"
#include "vpnimport/ovpn_import.h"

namespace vpnimport {
namespace {

using netlock::Endpoint;
using vpnimport::testing::readTestdata;

// Both keys are 44 base64 characters that decode to 32 bytes, the length the parser demands. The
// rejection cases cut or replace them to get invalid ones.
const std::string kPriv = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
const std::string kPub = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";

std::string conf(const std::string& iface, const std::string& peer) {
  return "[Interface]\nPrivateKey = " + kPriv + "\n" + iface + "[Peer]\nPublicKey = " + kPub +
         "\nEndpoint = vpn.example.com:51820\n" + peer;
}

TEST(ParseWGConf, FullFileWithCRLFAndComments) {
  auto r = ParseWGConf(readTestdata("home.conf"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const vpnconn::WireGuardOptions& o = r->options;
  EXPECT_EQ(o.Addresses, (std::vector<std::string>{"10.200.0.2/32", "fd00:200::2/128"}));
  EXPECT_EQ(o.DNS, (std::vector<std::string>{"10.200.0.1", "dns.example.com"}));
  EXPECT_EQ(o.MTU, 1420);
  EXPECT_EQ(o.PeerPublicKey, kPub);  // the trailing "# pinned" is cut before decoding
  EXPECT_EQ(o.AllowedIPs, (std::vector<std::string>{"0.0.0.0/0", "::/0"}));
  EXPECT_EQ(o.Keepalive, 25);
  // The host is held without brackets, and the transport is udp although an Endpoint setting names
  // only host and port.
  EXPECT_EQ(r->peer, (Endpoint{"2001:db8::1", 51820, "udp"}));
  // Key material is returned in the secrets map, under a fixed name for each key; at() throws if
  // the entry is missing, which fails the test.
  EXPECT_EQ(r->secrets.at("wg_private"), kPriv);
  EXPECT_EQ(r->secrets.at("wg_psk"), "FpOwkco1wjmYjM3fPFteLfvNR+mMBIIZTxmLSfaqcIR=");
}

// Windows editors save UTF-8 with a byte order mark; the section header
// behind it must still be read as one.
TEST(ParseWGConf, LeadingByteOrderMarkIsSkipped) {
  auto r = ParseWGConf(readTestdata("windows_editor.conf"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->options.Addresses, (std::vector<std::string>{"10.200.0.2/32"}));
  EXPECT_EQ(r->peer, (Endpoint{"vpn.example.com", 51820, "udp"}));

  auto inside = ParseWGConf("[Interface]\n\xEF\xBB\xBFPrivateKey = " + kPriv + "\n");
  ASSERT_FALSE(inside.has_value()) << "only a mark at the very start is skipped";
  EXPECT_EQ(inside.error().message(), "unsupported Interface setting \xEF\xBB\xBFPrivateKey (line 2)");
}

TEST(ParseWGConf, MinimalFileLeavesOptionalFieldsEmpty) {
  auto r = ParseWGConf(conf("", ""));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r->options.AllowedIPs.empty());
  // Zero stands for an MTU that was not given. It can't be confused with a value from the file,
  // since "MTU = 0" is rejected.
  EXPECT_EQ(r->options.MTU, 0);
  // Without a PresharedKey there is no second entry at all, rather than an empty one.
  EXPECT_EQ(r->secrets.size(), 1u);
  EXPECT_EQ(r->peer, (Endpoint{"vpn.example.com", 51820, "udp"}));
}

// One rejected profile and the exact message it must give. The name becomes part of the test's
// name, so it must be unique and hold only letters, digits and underscores.
struct ErrCase {
  const char* name;
  std::string text;
  std::string err;
};

class ParseWGConfRejects : public ::testing::TestWithParam<ErrCase> {};

// The assertion has to come first: error() may only be read when the result holds no value.
TEST_P(ParseWGConfRejects, WithOneLineReason) {
  const ErrCase& c = GetParam();
  auto r = ParseWGConf(c.text);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), c.err);
}

INSTANTIATE_TEST_SUITE_P(
    Files, ParseWGConfRejects,
    ::testing::Values(
        ErrCase{"MTUZero", conf("MTU = 0\n", ""), "Interface MTU is invalid (line 3)"},
        ErrCase{"MTUTooLarge", conf("MTU = 9001\n", ""), "Interface MTU is invalid (line 3)"},
        ErrCase{"AllowedIPsBareAddress", conf("", "AllowedIPs = 10.0.0.1\n"),
                "Peer AllowedIPs must contain valid CIDRs (line 6)"},
        ErrCase{"DNSEmptyItem", conf("DNS = 1.1.1.1,,\n", ""), "Interface DNS is invalid (line 3)"},
        ErrCase{"DNSBadHost", conf("DNS = bad host\n", ""), "Interface DNS is invalid (line 3)"},
        ErrCase{"AddressNotCIDR", conf("Address = 10.0.0.2\n", ""),
                "Interface Address must contain valid CIDRs (line 3)"},
        ErrCase{
            "UnbracketedIPv6Endpoint",
            "[Interface]\nPrivateKey = " + kPriv + "\n[Peer]\nPublicKey = " + kPub + "\nEndpoint = 2001:db8::1:51820\n",
            "WireGuard Endpoint must be host:port (bracket IPv6 addresses) (line 5)"},
        ErrCase{"EndpointBadPort",
                "[Interface]\nPrivateKey = " + kPriv + "\n[Peer]\nPublicKey = " + kPub + "\nEndpoint = a.example:0\n",
                "WireGuard Endpoint port is invalid (line 5)"},
        ErrCase{"NoEndpoint", "[Interface]\nPrivateKey = " + kPriv + "\n[Peer]\nPublicKey = " + kPub + "\n",
                "WireGuard peer requires an Endpoint"},
        ErrCase{"NoPeer", "[Interface]\nPrivateKey = " + kPriv + "\n",
                "WireGuard profile requires Interface PrivateKey and one Peer PublicKey"},
        ErrCase{"NoPrivateKey", "[Interface]\n[Peer]\nPublicKey = " + kPub + "\nEndpoint = a.example:1\n",
                "WireGuard profile requires Interface PrivateKey and one Peer PublicKey"},
        ErrCase{"ShortKey", "[Interface]\nPrivateKey = AAAA\n",
                "Interface PrivateKey must be a base64-encoded 32-byte key (line 2)"},
        ErrCase{"BadPublicKey", conf("", "").replace(conf("", "").find(kPub), kPub.size(), "x"),
                "Peer PublicKey must be a base64-encoded 32-byte key (line 4)"},
        ErrCase{"BadPSK", conf("", "PresharedKey = " + kPub.substr(1) + "\n"),
                "Peer PresharedKey must be a base64-encoded 32-byte key (line 6)"},
        ErrCase{"KeepaliveTooLarge", conf("", "PersistentKeepalive = 65536\n"),
                "Peer PersistentKeepalive is invalid (line 6)"},
        ErrCase{"UnknownPeerKey", conf("", "Foo = 1\n"), "unsupported Peer setting Foo (line 6)"},
        ErrCase{"DuplicateSetting", conf("Address = 10.0.0.2/32\naddress = 10.0.0.3/32\n", ""),
                "duplicate WireGuard setting (line 4)"},
        ErrCase{"EmptyValue", conf("DNS =   # none\n", ""), "empty WireGuard setting (line 3)"},
        ErrCase{"NoEquals", conf("Address\n", ""), "malformed WireGuard setting (line 3)"},
        ErrCase{"SettingOutsideSection", "PrivateKey = " + kPriv + "\n", "setting appears outside a section (line 1)"},
        ErrCase{"PeerFirst", "[Peer]\n", "Peer section appears before Interface (line 1)"},
        ErrCase{"SecondInterface", "[Interface]\n[Interface]\n", "duplicate or misplaced Interface section (line 2)"},
        ErrCase{"UnknownSection", "[Interface]\n[Wat]\n", "unsupported WireGuard section (line 2)"}),
    [](const auto& param) { return std::string(param.param.name); });

// Provider files carry wg-quick's hooks and routing settings. They are left
// out and listed, never run or half-applied, and the rest of the file imports.
TEST(ParseWGConf, WgQuickSettingsAreLeftOutAndListed) {
  // The numbers at the right are line numbers within this text. Adding or removing a line shifts
  // the expected entries below.
  const std::string text =
      "[Interface]\n"  // 1
      "PrivateKey = " +
      kPriv +
      "\n"                                                       // 2
      "Address = 10.0.0.2/32\n"                                  // 3
      "PostUp = iptables -A FORWARD -i %i -j ACCEPT\n"           // 4
      "PostUp = ip rule add table 200\n"                         // 5: may repeat
      "postdown = iptables -D FORWARD -i %i -j ACCEPT # hook\n"  // 6
      "PreUp = true\n"                                           // 7
      "PreDown = true\n"                                         // 8
      "Table = off\n"                                            // 9
      "SaveConfig = true\n"                                      // 10
      "FwMark = 0xca6c\n"                                        // 11
      "DNS = 10.0.0.1\n"                                         // 12
      "[Peer]\n"                                                 // 13
      "PublicKey = " +
      kPub +
      "\n"                                   // 14
      "Endpoint = vpn.example.com:51820\n";  // 15
  auto r = ParseWGConf(text);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Entries follow file order and keep the file's own spelling, as "postdown" shows. Both PostUp
  // lines are listed, while a repeated Address would be a duplicate error.
  EXPECT_EQ(r->dropped, (std::vector<std::string>{
                            "PostUp (line 4) is not supported and was left out",
                            "PostUp (line 5) is not supported and was left out",
                            "postdown (line 6) is not supported and was left out",
                            "PreUp (line 7) is not supported and was left out",
                            "PreDown (line 8) is not supported and was left out",
                            "Table (line 9) is not supported and was left out",
                            "SaveConfig (line 10) is not supported and was left out",
                            "FwMark (line 11) is not supported and was left out",
                        }));
  // Address stands before the dropped lines and DNS after them, so both show that reading goes on
  // past a dropped setting.
  EXPECT_EQ(r->options.Addresses, (std::vector<std::string>{"10.0.0.2/32"}));
  EXPECT_EQ(r->options.DNS, (std::vector<std::string>{"10.0.0.1"}));
  EXPECT_EQ(r->peer, (Endpoint{"vpn.example.com", 51820, "udp"}));

  // Only the Interface section holds them; a hook under Peer is refused.
  auto peer = ParseWGConf(conf("", "PostUp = true\n"));
  ASSERT_FALSE(peer.has_value());
  EXPECT_EQ(peer.error().message(), "unsupported Peer setting PostUp (line 6)");
  EXPECT_TRUE(ParseWGConf(conf("", ""))->dropped.empty());
}

TEST(ParseWGConf, FaultsInFixtures) {
  struct Case {
    std::string file;
    std::string err;
  };
  // Unlike the wg-quick settings, ListenPort is not dropped and listed: it refuses the whole
  // profile, as a second Peer section does.
  for (const Case& c : {Case{"listen_port.conf", "unsupported Interface setting ListenPort (line 3)"},
                        Case{"two_peers.conf", "multiple Peer sections are not supported (line 6)"}}) {
    auto r = ParseWGConf(readTestdata(c.file));
    ASSERT_FALSE(r.has_value()) << c.file;
    EXPECT_EQ(r.error().message(), c.err) << c.file;
  }
}

TEST(ParseWGConf, SizeLimit) {
  // Pads a valid profile with comment lines to exactly MaxProfileSize. Each pass adds at most 500
  // bytes, newline included, and the last adds what is left: with 3 bytes to go it appends ";;"
  // and a newline, with 1 byte only the newline.
  std::string text = conf("", "");
  while (text.size() < MaxProfileSize) {
    std::size_t len = std::min<std::size_t>(MaxProfileSize - text.size(), 500);
    text += std::string(len - 1, ';') + "\n";
  }
  // The limit is inclusive: a profile of exactly MaxProfileSize bytes parses, and one more byte is
  // refused.
  EXPECT_TRUE(ParseWGConf(text).has_value());
  auto over = ParseWGConf(text + ";");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "WireGuard profile exceeds size limit");
}

TEST(WGHelpers, ListsCIDRsAndEndpoints) {
  EXPECT_EQ(splitWGList(" a , b ").value(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(splitWGList("a,").error().message(), "empty list item");
  // An empty list does not count as valid, so a caller can't take true to mean merely that nothing
  // was wrong.
  EXPECT_FALSE(allCIDRs({}));
  EXPECT_TRUE(allCIDRs({"10.0.0.2/32", "fd00::2/128"}));
  EXPECT_FALSE(allCIDRs({"10.0.0.2/32", "fd00::2"}));
  EXPECT_EQ(parseWGEndpoint("[2001:db8::1]:51820").value(), (Endpoint{"2001:db8::1", 51820, "udp"}));
  EXPECT_EQ(parseWGEndpoint("192.0.2.1:1").value(), (Endpoint{"192.0.2.1", 1, "udp"}));
  // In order: no port, a bracketed host without a port, text between bracket and colon, brackets
  // inside a bare host, an empty host, a port that is no number, and an IPv6 address with a zone.
  for (std::string bad : {"a.example", "[::1]", "[::1]x:1", "a[b]:1", ":51820", "[::1]:]", "[fe80::1%eth0]:1"}) {
    EXPECT_FALSE(parseWGEndpoint(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace vpnimport
