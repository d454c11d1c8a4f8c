/*
 * Checks the rules of a Connection: default ports, the endpoints it needs, tunnel names, new
 * identifiers and validation. The validation tests start from a record that passes, change it, and
 * compare the complete list of field errors through fieldErrors. The order, number and wording of
 * the errors are therefore all fixed by these tests. Changing a message or the order of checks in
 * Validate means changing the expected lists here too.
 */
#include "vpnconn/connection.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "base/text.h"

namespace vpnconn {
namespace {

using netlock::Endpoint;

// Passes the check for a base64-encoded 32-byte key; one rule case below breaks it with a line
// feed.
const std::string kKey = "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=";

// Returns a record that passes Validate for each of the four supported types. The port stays 0,
// meaning the default of the type, and the mixed-case ID shows that upper-case hex digits are
// accepted. WireGuard alone needs an option block to be valid.
Connection validManaged(std::string_view type) {
  Connection c;
  c.ID = "0123456789abcdef0123456789ABCDEF";
  c.Name = "Office";
  c.Type = std::string(type);
  c.Managed = true;
  c.Server = "vpn.example.com";
  if (type == TypeWireGuard) {
    c.WireGuard = WireGuardOptions{};
    c.WireGuard->PeerPublicKey = kKey;
    c.WireGuard->Addresses = {"10.0.0.2/32"};
  }
  return c;
}

// Returns an empty list for a valid record. An error of another type also gives an empty list, but
// the EXPECT_NE marks the test as failed first, so it cannot pass for a valid record.
std::vector<FieldError> fieldErrors(const Connection& c) {
  auto r = c.Validate();
  if (r) return {};
  const auto* fe = r.error().as<FieldErrors>();
  EXPECT_NE(fe, nullptr) << r.error().message();
  return fe ? fe->errors : std::vector<FieldError>{};
}

TEST(ConnectionPorts, DefaultsByType) {
  struct Case {
    std::string type;
    std::uint16_t port;
    std::uint16_t want;
  };
  // Port 0 asks for the default of the type, and types without one stay at 0. An explicit port
  // wins, as with sstp and 8443.
  for (const Case& c : {Case{"l2tp", 0, 1701}, Case{"sstp", 0, 443}, Case{"openvpn", 0, 1194},
                        Case{"wireguard", 0, 51820}, Case{"", 0, 0}, Case{"pptp", 0, 0}, Case{"sstp", 8443, 8443}}) {
    Connection conn;
    conn.Type = c.type;
    conn.Port = c.port;
    EXPECT_EQ(conn.EffectivePort(), c.want) << c.type;
  }
}

TEST(ConnectionEndpoints, ByType) {
  struct Case {
    const char* name;
    Connection conn;
    std::vector<Endpoint> want;
  };
  Connection l2tp = validManaged(TypeL2TP);
  l2tp.Port = 9999;  // does not move the fixed L2TP/IPsec ports
  Connection sstp = validManaged(TypeSSTP);
  Connection wg = validManaged(TypeWireGuard);
  // Unlike L2TP, WireGuard follows the configured port.
  wg.Port = 4500;
  Connection ovpnServer = validManaged(TypeOpenVPN);
  // With no remotes listed, the endpoint comes from Server, the default port 1194 and this
  // protocol.
  ovpnServer.OpenVPN = OpenVPNOptions{.Proto = "tcp"};
  Connection ovpnRemotes = validManaged(TypeOpenVPN);
  // Listed remotes replace Server, which is missing from the expected result. The first one has no
  // port or protocol and becomes a.example, 1194, udp, equal to the second, so two endpoints are
  // left out of three.
  ovpnRemotes.OpenVPN = OpenVPNOptions{.Proto = "TCP",
                                       .Remotes = {{"a.example", 0, ""}, {"a.example", 1194, "udp"}, {"b.example", 443, "tcp"}}};
  Connection unknown = validManaged("pptp");
  Connection noServer = validManaged(TypeL2TP);
  // Without a server there is nothing to reach, so even the fixed L2TP ports give no endpoints.
  noServer.Server.clear();
  const std::vector<Case> cases = {
      {"L2TPFixedPorts",
       l2tp,
       {{"vpn.example.com", 500, "udp"}, {"vpn.example.com", 4500, "udp"}, {"vpn.example.com", 1701, "udp"},
        {"vpn.example.com", 0, "esp"}}},
      {"SSTP", sstp, {{"vpn.example.com", 443, "tcp"}}},
      {"WireGuard", wg, {{"vpn.example.com", 4500, "udp"}}},
      {"OpenVPNServer", ovpnServer, {{"vpn.example.com", 1194, "tcp"}}},
      // "TCP" is not exactly "tcp"; the duplicate after filling in is removed.
      {"OpenVPNRemotesDeduplicated", ovpnRemotes, {{"a.example", 1194, "udp"}, {"b.example", 443, "tcp"}}},
      {"UnknownType", unknown, {}},
      {"NoServer", noServer, {}},
  };
  // The vectors are compared whole, so the order of the endpoints matters as well.
  for (const Case& c : cases) EXPECT_EQ(c.conn.Endpoints(), c.want) << c.name;
}

TEST(ConnectionEndpoints, OpenVPNRemotesKeepDuplicatesAndFillDefaults) {
  Connection c;
  c.Type = std::string(TypeOpenVPN);
  // The first two remotes become equal once the defaults are filled in, yet both stay; removing
  // repeats is left to Endpoints. The third keeps its own udp although the block says tcp.
  c.OpenVPN = OpenVPNOptions{.Proto = "tcp", .Remotes = {{"a.example", 0, ""}, {"a.example", 0, ""}, {"b.example", 53, "udp"}}};
  EXPECT_EQ(c.OpenVPNRemotes(),
            (std::vector<Endpoint>{{"a.example", 1194, "tcp"}, {"a.example", 1194, "tcp"}, {"b.example", 53, "udp"}}));
  // Without an OpenVPN block the server and port of the record are used, and the protocol falls
  // back to udp.
  Connection bare;
  bare.Type = std::string(TypeOpenVPN);
  bare.Server = "s.example";
  bare.Port = 443;
  EXPECT_EQ(bare.OpenVPNRemotes(), (std::vector<Endpoint>{{"s.example", 443, "udp"}}));
}

TEST(ConnectionEndpoints, ServerEndpoints) {
  EXPECT_EQ(ServerEndpoints("openvpn", "s.example", 0, "tcp"), (std::vector<Endpoint>{{"s.example", 1194, "tcp"}}));
  EXPECT_EQ(ServerEndpoints("openvpn", "s.example", 0, "udp"), (std::vector<Endpoint>{{"s.example", 1194, "udp"}}));
  // SSTP runs over TCP, so the udp argument is ignored for it, while openvpn follows the argument.
  EXPECT_EQ(ServerEndpoints("sstp", "s.example", 0, "udp"), (std::vector<Endpoint>{{"s.example", 443, "tcp"}}));
  EXPECT_TRUE(ServerEndpoints("wireguard", "", 0, "").empty());
}

TEST(WireGuardOptions, AllowedIPsDefaultIsFresh) {
  WireGuardOptions o;
  auto first = o.AllowedIPsOrDefault();
  EXPECT_EQ(first, (std::vector<std::string>{"0.0.0.0/0", "::/0"}));
  // Adding to one result must change neither the next result nor the options, so the following
  // call has to give two entries again.
  first.push_back("changed");
  EXPECT_EQ(o.AllowedIPsOrDefault().size(), 2u);
  o.AllowedIPs = {"10.0.0.0/8"};
  EXPECT_EQ(o.AllowedIPsOrDefault(), o.AllowedIPs);
}

TEST(NewID, Gives32LowerHexDigitsAndDiffers) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; i++) {
    auto id = NewID();
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->size(), 32u);
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos) << *id;
    // The set drops repeats, so a size of 8 at the end proves that all eight identifiers differ.
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 8u);
}

TEST(TunnelName, Rules) {
  // The length limit depends on the type: 15 for wireguard and 32 for openvpn. The cases below
  // test both sides of each limit.
  const std::string wgMsg = "must be 1\u201315 letters, digits or _=+.- characters for wireguard, not starting with - or .";
  const std::string ovMsg = "must be 1\u201332 letters, digits or _=+.- characters for openvpn, not starting with - or .";
  struct Case {
    std::string type;
    std::string name;
    std::string wantErr;  // empty: accepted
  };
  // Reserved device names are refused in any letter case and with an extension, as Lpt9 and
  // con.conf show. com0, console and lpt10 pass because they merely resemble such names. Two dots
  // in a row are refused with the general message, although a single dot is allowed.
  const Case cases[] = {
      {"wireguard", "office_1=+.-", ""},
      {"wireguard", std::string(15, 'a'), ""},
      {"wireguard", std::string(16, 'a'), wgMsg},
      {"openvpn", std::string(32, 'a'), ""},
      {"openvpn", std::string(33, 'a'), ovMsg},
      {"openvpn", "", ovMsg},
      {"openvpn", "-x", ovMsg},
      {"openvpn", ".x", ovMsg},
      {"openvpn", "a..b", ovMsg},
      {"openvpn", "a b", ovMsg},
      {"openvpn", "con.conf", "is a reserved Windows device name"},
      {"openvpn", "Lpt9", "is a reserved Windows device name"},
      {"openvpn", "nul", "is a reserved Windows device name"},
      {"openvpn", "com0", ""},
      {"openvpn", "console", ""},
      {"openvpn", "lpt10", ""},
  };
  for (const Case& c : cases) {
    Connection conn;
    conn.Type = c.type;
    conn.Name = c.name;
    auto r = conn.TunnelName();
    if (c.wantErr.empty()) {
      // The text after << is evaluated on failure alone, so error() is not called on a result that
      // holds a name.
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, c.name);
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      const auto* fe = r.error().as<FieldErrors>();
      ASSERT_NE(fe, nullptr);
      // Comparing the full vector also checks that a bad name yields exactly one error.
      EXPECT_EQ(fe->errors, (std::vector<FieldError>{{"name", c.wantErr}})) << c.name;
    }
  }
}

TEST(Validate, ValidRecords) {
  Connection unmanaged;
  // An unmanaged record needs no ID, type or server. Its name may hold spaces and parentheses,
  // which a tunnel name may not.
  unmanaged.Name = "Home (old)";
  EXPECT_TRUE(unmanaged.Validate().has_value());
  for (auto t : {TypeL2TP, TypeSSTP, TypeOpenVPN, TypeWireGuard}) {
    auto r = validManaged(t).Validate();
    EXPECT_TRUE(r.has_value()) << t << ": " << r.error().message();
  }
}

TEST(Validate, Names) {
  struct Case {
    std::string name;
    bool ok;
  };
  // The limit counts characters, not bytes, and letters and digits of any script pass. \xff is not
  // valid UTF-8 and is refused, as are the tab and the slash. A hyphen is refused at the start but
  // not at the end.
  const Case cases[] = {
      {std::string(64, 'x'), true},
      {std::string(65, 'x'), false},
      {"-x", false},
      {"x-", true},
      {"(x) _.y", true},
      {"\xd0\x9e\xd1\x84\xd0\xb8\xd1\x81 \xd9\xa3", true},  // Cyrillic letters and an Arabic-Indic digit
      {"\xe6\x9d\xb1\xe4\xba\xac", true},                  // CJK
      {std::string(64, 'x').replace(0, 1, "\xc3\xa9"), true},  // 64 characters, 65 bytes
      {"", false},
      {"a/b", false},
      {"a\xff", false},
      {"a\tb", false},
  };
  const std::string msg = "must be 1\u201364 letters, numbers, spaces, or ._()- characters and must not start with -";
  for (const Case& c : cases) {
    // The record stays unmanaged, so the stricter tunnel name rule cannot add a second error.
    Connection conn;
    conn.Name = c.name;
    auto errs = fieldErrors(conn);
    if (c.ok) {
      EXPECT_TRUE(errs.empty()) << base::quote(c.name);
    } else {
      EXPECT_EQ(errs, (std::vector<FieldError>{{"name", msg}})) << base::quote(c.name);
    }
  }
}

// One row of the rule table: change edits a valid record, and want lists every error that should
// follow, in order. The name becomes part of the test name, so it must be unique and made of
// characters GoogleTest accepts there.
struct RuleCase {
  const char* name;
  std::function<void(Connection&)> change;
  std::vector<FieldError> want;
};

class ValidateRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(ValidateRules, ReportsFieldAndMessage) {
  const RuleCase& c = GetParam();
  // A managed SSTP record is valid without any option block, so each reported error comes from the
  // change made by the case.
  Connection conn = validManaged(TypeSSTP);
  c.change(conn);
  EXPECT_EQ(fieldErrors(conn), c.want);
}

// Option blocks are checked whatever the Type is, which is why an SSTP record can exercise the
// L2TP, OpenVPN and WireGuard rules. Presence is another matter: the accepted WireGuard cases have
// no key or address, because those are demanded of managed WireGuard records. One entry can also
// break two rules, as plugin with a carriage return does, and then both errors appear under the
// same path.
INSTANTIATE_TEST_SUITE_P(
    Rules, ValidateRules,
    ::testing::Values(
        RuleCase{"BadID", [](Connection& c) { c.ID = "xyz"; }, {{"id", "must be a 128-bit hexadecimal identifier"}}},
        RuleCase{"ManagedWithoutType", [](Connection& c) { c.Type.clear(); }, {{"type", "select a supported VPN type"}}},
        RuleCase{"UnknownTypeNoPort",
                 [](Connection& c) { c.Type = "pptp"; },
                 {{"type", "select a supported VPN type"}, {"port", "cannot use a default port for this VPN type"}}},
        RuleCase{"UnknownTypeWithPort",
                 [](Connection& c) {
                   c.Type = "pptp";
                   // With an explicit port no default is needed, so the port error of the case
                   // above disappears and the type error remains.
                   c.Port = 1723;
                 },
                 {{"type", "select a supported VPN type"}}},
        RuleCase{"ManagedNoServer", [](Connection& c) { c.Server.clear(); }, {{"server", "is required for a managed connection"}}},
        RuleCase{"ServerLeadingSpace", [](Connection& c) { c.Server = " vpn.example.com"; },
                 {{"server", "must be a hostname or IP address"}}},
        RuleCase{"CertFields",
                 [](Connection& c) {
                   // The error paths say certificate and caCertificate, while the JSON keys are
                   // cert and caCert. An empty reference lacks both store and thumbprint; the CA
                   // one has its store and lacks just the thumbprint.
                   c.Cert = CertRef{};
                   c.CACert = CertRef{.Store = "CurrentUser\\Root"};
                 },
                 {{"certificate.store", "is required"},
                  {"certificate.thumbprint", "is required"},
                  {"caCertificate.thumbprint", "is required"}}},
        RuleCase{"L2TPAndSSTPOptions",
                 [](Connection& c) {
                   c.L2TP = L2TPOptions{.MachineAuth = "x", .UserAuth = "eap"};
                   // pap is a valid user authentication for L2TP but not for SSTP.
                   c.SSTP = SSTPOptions{.UserAuth = "pap"};
                 },
                 {{"l2tp.machineAuth", "must be psk or cert"},
                  {"l2tp.userAuth", "must be mschapv2, chap or pap"},
                  {"sstp.userAuth", "must be mschapv2 or eap-tls"}}},
        RuleCase{"OpenVPNOptionsWhateverTheType",
                 [](Connection& c) {
                   // Indexes in the paths count from 0, so the valid first remote, cipher and
                   // directive produce nothing. Directive names are case-sensitive: verb passes
                   // and Verb does not. auth is an accepted directive, so its line break is the
                   // sole complaint. The explicit length 3 keeps the NUL byte inside the cipher
                   // name. Validate refuses the protocol "TCP", whereas Endpoints reads it as udp.
                   c.OpenVPN = OpenVPNOptions{
                       .Proto = "TCP",
                       .Remotes = {{"ok.example", 1194, "udp"}, {"bad host", 0, "esp"}},
                       .TLSMode = "both",
                       .Ciphers = {"AES-256-GCM", "", std::string("A\0B", 3)},
                       .Extra = {{"verb", "3"}, {"up", "/bin/sh"}, {"route", ""}, {"Verb", ""}, {"auth", "SHA1\nup x"}},
                   };
                 },
                 {{"openvpn.proto", "must be udp or tcp"},
                  {"openvpn.tlsMode", "must be none, auth or crypt"},
                  {"openvpn.remotes[1].host", "must be a hostname or IP address"},
                  {"openvpn.remotes[1].port", "must be between 1 and 65535"},
                  {"openvpn.remotes[1].proto", "must be udp or tcp"},
                  {"openvpn.ciphers[1]", "must be a non-empty single-line cipher name"},
                  {"openvpn.ciphers[2]", "must be a non-empty single-line cipher name"},
                  {"openvpn.extra[1]", "contains an unsupported directive"},
                  {"openvpn.extra[2]", "contains an unsupported directive"},
                  {"openvpn.extra[3]", "contains an unsupported directive"},
                  {"openvpn.extra[4]", "must not contain line breaks"}}},
        RuleCase{"BothDirectiveRules",
                 [](Connection& c) { c.OpenVPN = OpenVPNOptions{.Extra = {{"plugin", "x\r"}}}; },
                 {{"openvpn.extra[0]", "contains an unsupported directive"},
                  {"openvpn.extra[0]", "must not contain line breaks"}}},
        RuleCase{"WireGuardOptionsWhateverTheType",
                 [](Connection& c) {
                   // Each list has a good first entry and a bad second one. An address without a
                   // prefix length is no CIDR, and 129 exceeds the 128 bits of an IPv6 address.
                   // "AAAA" is proper base64 but decodes to 3 bytes instead of 32, and 575 is one
                   // below the smallest MTU.
                   c.WireGuard = WireGuardOptions{
                       .Addresses = {"10.0.0.2/32", "10.0.0.3"},
                       .DNS = {"1.1.1.1", "bad dns"},
                       .AllowedIPs = {"0.0.0.0/0", "::/129"},
                       .PeerPublicKey = "AAAA",
                       .Keepalive = -1,
                       .MTU = 575,
                   };
                 },
                 {{"wireguard.peerPublicKey", "must be a base64-encoded 32-byte key"},
                  {"wireguard.addresses[1]", "must be a valid CIDR"},
                  {"wireguard.allowedIPs[1]", "must be a valid CIDR"},
                  {"wireguard.dns[1]", "must be a hostname or IP address"},
                  {"wireguard.keepalive", "must be between 0 and 65535 seconds"},
                  {"wireguard.mtu", "must be 0 (automatic) or between 576 and 9000"}}},
        // A zone is no part of a host here, so no zone text can carry a line
        // break into a configuration.
        RuleCase{"ZonedAddressesRefused",
                 [](Connection& c) {
                   c.Server = "fe80::1%x\nPostUp=/bin/sh";
                   c.OpenVPN = OpenVPNOptions{.Remotes = {{"fe80::1%eth0\nup /bin/sh", 1194, "udp"}}};
                   // The second DNS entry has a zone without a line break and is refused too, so
                   // the rule does not depend on what the zone contains.
                   c.WireGuard = WireGuardOptions{.DNS = {"fe80::1%x\nPostUp=/bin/sh", "fe80::1%eth0"}};
                 },
                 {{"server", "must be a hostname or IP address"},
                  {"openvpn.remotes[0].host", "must be a hostname or IP address"},
                  {"wireguard.dns[0]", "must be a hostname or IP address"},
                  {"wireguard.dns[1]", "must be a hostname or IP address"}}},
        RuleCase{"WireGuardLimitsUpper",
                 [](Connection& c) { c.WireGuard = WireGuardOptions{.Keepalive = 65536, .MTU = 9001}; },
                 {{"wireguard.keepalive", "must be between 0 and 65535 seconds"},
                  {"wireguard.mtu", "must be 0 (automatic) or between 576 and 9000"}}},
        RuleCase{"WireGuardLimitsAccepted",
                 [](Connection& c) { c.WireGuard = WireGuardOptions{.Keepalive = 65535, .MTU = 9000}; },
                 {}},
        RuleCase{"WireGuardMTUMinimumAccepted", [](Connection& c) { c.WireGuard = WireGuardOptions{.MTU = 576}; }, {}},
        RuleCase{"KeyWithLineBreakRefused",
                 [](Connection& c) {
                   // Some base64 decoders skip line breaks, and the key would then still decode to
                   // 32 bytes; here the break alone must make it invalid.
                   c.WireGuard = WireGuardOptions{.PeerPublicKey = kKey.substr(0, 20) + "\n" + kKey.substr(20)};
                 },
                 {{"wireguard.peerPublicKey", "must be a base64-encoded 32-byte key"}}}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(Validate, ManagedTunnelTypes) {
  Connection wg = validManaged(TypeWireGuard);
  // The leading hyphen breaks the general name rule. The 17 characters, the spaces and the hyphen
  // break the tunnel rule, so two errors share the path name.
  wg.Name = "-Sixteen chars xx";
  // A missing block counts as an empty one: the key and the address are each reported as missing.
  wg.WireGuard.reset();
  const std::string nameMsg = "must be 1\u201364 letters, numbers, spaces, or ._()- characters and must not start with -";
  EXPECT_EQ(fieldErrors(wg),
            (std::vector<FieldError>{
                {"name", nameMsg},
                {"name", "must be 1\u201315 letters, digits or _=+.- characters for wireguard, not starting with - or ."},
                {"wireguard.peerPublicKey", "is required"},
                {"wireguard.addresses", "at least one interface address is required"},
            }));

  Connection ovpn = validManaged(TypeOpenVPN);
  // This name meets the general rule, so the error comes from the tunnel name check alone.
  ovpn.Name = "con.conf";
  EXPECT_EQ(fieldErrors(ovpn), (std::vector<FieldError>{{"name", "is a reserved Windows device name"}}));
  // Clearing Managed switches that check off, and the same name becomes valid.
  ovpn.Managed = false;
  EXPECT_TRUE(fieldErrors(ovpn).empty());
}

// The text joins the errors with "; " in the order Validate finds them, each as path, colon and
// message, so the id comes before the server.
TEST(Validate, ErrorTextJoinsMembers) {
  Connection c = validManaged(TypeSSTP);
  c.ID = "nope";
  c.Server.clear();
  auto r = c.Validate();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "id: must be a 128-bit hexadecimal identifier; server: is required for a managed connection");
}

}  // namespace
}  // namespace vpnconn
