#include "vpnimport/wg_import.h"

#include <gtest/gtest.h>

#include "testdata.h"
#include "vpnimport/ovpn_import.h"

namespace vpnimport {
namespace {

using netlock::Endpoint;
using vpnimport::testing::readTestdata;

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
  EXPECT_EQ(r->peer, (Endpoint{"2001:db8::1", 51820, "udp"}));
  EXPECT_EQ(r->secrets.at("wg_private"), kPriv);
  EXPECT_EQ(r->secrets.at("wg_psk"), "FpCyhws9cxwWoV4xELtfJvjJN+zQVRPISllRWgeopVE=");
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
  EXPECT_EQ(inside.error().message(), "unsupported Interface setting");
}

TEST(ParseWGConf, MinimalFileLeavesOptionalFieldsEmpty) {
  auto r = ParseWGConf(conf("", ""));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r->options.AllowedIPs.empty());
  EXPECT_EQ(r->options.MTU, 0);
  EXPECT_EQ(r->secrets.size(), 1u);
  EXPECT_EQ(r->peer, (Endpoint{"vpn.example.com", 51820, "udp"}));
}

struct ErrCase {
  const char* name;
  std::string text;
  std::string err;
};

class ParseWGConfRejects : public ::testing::TestWithParam<ErrCase> {};

TEST_P(ParseWGConfRejects, WithOneLineReason) {
  const ErrCase& c = GetParam();
  auto r = ParseWGConf(c.text);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), c.err);
}

INSTANTIATE_TEST_SUITE_P(
    Files, ParseWGConfRejects,
    ::testing::Values(
        ErrCase{"MTUZero", conf("MTU = 0\n", ""), "Interface MTU is invalid"},
        ErrCase{"MTUTooLarge", conf("MTU = 9001\n", ""), "Interface MTU is invalid"},
        ErrCase{"AllowedIPsBareAddress", conf("", "AllowedIPs = 10.0.0.1\n"),
                "Peer AllowedIPs must contain valid CIDRs"},
        ErrCase{"DNSEmptyItem", conf("DNS = 1.1.1.1,,\n", ""), "Interface DNS is invalid"},
        ErrCase{"DNSBadHost", conf("DNS = bad host\n", ""), "Interface DNS is invalid"},
        ErrCase{"AddressNotCIDR", conf("Address = 10.0.0.2\n", ""), "Interface Address must contain valid CIDRs"},
        ErrCase{
            "UnbracketedIPv6Endpoint",
            "[Interface]\nPrivateKey = " + kPriv + "\n[Peer]\nPublicKey = " + kPub + "\nEndpoint = 2001:db8::1:51820\n",
            "WireGuard Endpoint must be host:port (bracket IPv6 addresses)"},
        ErrCase{"EndpointBadPort",
                "[Interface]\nPrivateKey = " + kPriv + "\n[Peer]\nPublicKey = " + kPub + "\nEndpoint = a.example:0\n",
                "WireGuard Endpoint port is invalid"},
        ErrCase{"NoEndpoint", "[Interface]\nPrivateKey = " + kPriv + "\n[Peer]\nPublicKey = " + kPub + "\n",
                "WireGuard peer requires an Endpoint"},
        ErrCase{"NoPeer", "[Interface]\nPrivateKey = " + kPriv + "\n",
                "WireGuard profile requires Interface PrivateKey and one Peer PublicKey"},
        ErrCase{"NoPrivateKey", "[Interface]\n[Peer]\nPublicKey = " + kPub + "\nEndpoint = a.example:1\n",
                "WireGuard profile requires Interface PrivateKey and one Peer PublicKey"},
        ErrCase{"ShortKey", "[Interface]\nPrivateKey = AAAA\n",
                "Interface PrivateKey must be a base64-encoded 32-byte key"},
        ErrCase{"BadPublicKey", conf("", "").replace(conf("", "").find(kPub), kPub.size(), "x"),
                "Peer PublicKey must be a base64-encoded 32-byte key"},
        ErrCase{"BadPSK", conf("", "PresharedKey = " + kPub.substr(1) + "\n"),
                "Peer PresharedKey must be a base64-encoded 32-byte key"},
        ErrCase{"KeepaliveTooLarge", conf("", "PersistentKeepalive = 65536\n"), "Peer PersistentKeepalive is invalid"},
        ErrCase{"UnknownPeerKey", conf("", "Foo = 1\n"), "unsupported Peer setting"},
        ErrCase{"DuplicateSetting", conf("Address = 10.0.0.2/32\naddress = 10.0.0.3/32\n", ""),
                "duplicate WireGuard setting"},
        ErrCase{"EmptyValue", conf("DNS =   # none\n", ""), "empty WireGuard setting"},
        ErrCase{"NoEquals", conf("Address\n", ""), "malformed WireGuard setting"},
        ErrCase{"SettingOutsideSection", "PrivateKey = " + kPriv + "\n", "setting appears outside a section"},
        ErrCase{"PeerFirst", "[Peer]\n", "Peer section appears before Interface"},
        ErrCase{"SecondInterface", "[Interface]\n[Interface]\n", "duplicate or misplaced Interface section"},
        ErrCase{"UnknownSection", "[Interface]\n[Wat]\n", "unsupported WireGuard section"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(ParseWGConf, FaultsInFixtures) {
  struct Case {
    std::string file;
    std::string err;
  };
  for (const Case& c : {Case{"listen_port.conf", "unsupported Interface setting"},
                        Case{"two_peers.conf", "multiple Peer sections are not supported"}}) {
    auto r = ParseWGConf(readTestdata(c.file));
    ASSERT_FALSE(r.has_value()) << c.file;
    EXPECT_EQ(r.error().message(), c.err) << c.file;
  }
}

TEST(ParseWGConf, SizeLimit) {
  std::string text = conf("", "");
  while (text.size() < MaxProfileSize) {
    std::size_t len = std::min<std::size_t>(MaxProfileSize - text.size(), 500);
    text += std::string(len - 1, ';') + "\n";
  }
  EXPECT_TRUE(ParseWGConf(text).has_value());
  auto over = ParseWGConf(text + ";");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "WireGuard profile exceeds size limit");
}

TEST(WGHelpers, ListsCIDRsAndEndpoints) {
  EXPECT_EQ(splitWGList(" a , b ").value(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(splitWGList("a,").error().message(), "empty list item");
  EXPECT_FALSE(allCIDRs({}));
  EXPECT_TRUE(allCIDRs({"10.0.0.2/32", "fd00::2/128"}));
  EXPECT_FALSE(allCIDRs({"10.0.0.2/32", "fd00::2"}));
  EXPECT_EQ(parseWGEndpoint("[2001:db8::1]:51820").value(), (Endpoint{"2001:db8::1", 51820, "udp"}));
  EXPECT_EQ(parseWGEndpoint("192.0.2.1:1").value(), (Endpoint{"192.0.2.1", 1, "udp"}));
  for (std::string bad : {"a.example", "[::1]", "[::1]x:1", "a[b]:1", ":51820", "[::1]:]", "[fe80::1%eth0]:1"}) {
    EXPECT_FALSE(parseWGEndpoint(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace vpnimport
