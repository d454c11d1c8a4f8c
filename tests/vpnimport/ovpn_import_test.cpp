#include "vpnimport/ovpn_import.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/text.h"
#include "testdata.h"
#include "vpnconn/connection.h"
#include "vpnrules/ovpn_inline.h"

namespace vpnimport {
namespace {

using netlock::Endpoint;
using vpnimport::testing::readTestdata;
using vpnimport::testing::testdataPath;
using vpnrules::Directive;

TEST(ParseOVPN, ProviderProfileWithInlineMaterial) {
  std::ifstream in(testdataPath("provider.ovpn"), std::ios::binary);
  ASSERT_TRUE(in.is_open());
  auto r = ParseOVPN(in);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const vpnconn::OpenVPNOptions& o = r->options;
  EXPECT_EQ(o.Proto, "udp");
  EXPECT_EQ(o.Remotes,
            (std::vector<Endpoint>{
                {"vpn1.example.com", 1194, "udp"}, {"198.51.100.7", 443, "tcp"}, {"2001:db8::1", 1194, "udp"}}));
  EXPECT_TRUE(o.NeedsUserPass);
  EXPECT_EQ(o.TLSMode, "crypt");
  EXPECT_EQ(o.Ciphers, (std::vector<std::string>{"AES-256-GCM", "AES-256-GCM", "CHACHA20-POLY1305"}));
  EXPECT_EQ(o.Extra, (std::vector<vpnconn::Directive>{{"client", ""},
                                                      {"dev", "tun"},
                                                      {"remote-random", ""},
                                                      {"resolv-retry", "infinite"},
                                                      {"nobind", ""},
                                                      {"persist-key", ""},
                                                      {"persist-tun", ""},
                                                      {"remote-cert-tls", "server"},
                                                      {"auth", "SHA256"},
                                                      {"verb", "3"}}));
  EXPECT_EQ(r->dropped, (std::vector<std::string>{"route", "up", "script-security", "<connection> block"}));
  EXPECT_EQ(r->secrets.at("ovpn_ca_cert"),
            "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUCAFEBABE\n-----END CERTIFICATE-----");
  // Only the armour is kept, its lines without indentation or comments.
  EXPECT_EQ(r->secrets.at("ovpn_client_key"),
            "-----BEGIN PRIVATE KEY-----\nMIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg\n-----END PRIVATE KEY-----");
  EXPECT_EQ(r->secrets.at("tls_key"),
            "-----BEGIN OpenVPN Static key V1-----\n"
            "6acef03f62675b4b1bbd03e53b187727\n-----END OpenVPN Static key V1-----");
  EXPECT_EQ(r->secrets.size(), 4u);
}

const std::string kPEM = "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmg\nAwIBAgIU==\n-----END CERTIFICATE-----\n";
const std::string kStaticKey =
    "-----BEGIN OpenVPN Static key V1-----\n6acef03f62675b4b\n1bbd03e53b187727\n-----END OpenVPN Static key V1-----\n";

struct OKCase {
  const char* name;
  std::string profile;
  std::vector<Endpoint> remotes;
  std::vector<std::string> dropped;
};

class ParseOVPNAccepts : public ::testing::TestWithParam<OKCase> {};

TEST_P(ParseOVPNAccepts, Remotes) {
  const OKCase& c = GetParam();
  auto r = ParseOVPN(c.profile);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->options.Remotes, c.remotes);
  EXPECT_EQ(r->dropped, c.dropped);
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, ParseOVPNAccepts,
    ::testing::Values(
        OKCase{"OnlyRemote", "remote 192.0.2.10\n", {{"192.0.2.10", 1194, "udp"}}, {}},
        OKCase{"LateProtoAppliesToRemotesWithoutOwn",
               "remote a.example\nremote b.example 1195 udp\nproto tcp-client\n",
               {{"a.example", 1194, "tcp"}, {"b.example", 1195, "udp"}},
               {}},
        OKCase{"LatePortAppliesToRemotesWithoutPort",
               "remote a.example\nport 443\nremote b.example 80\n",
               {{"a.example", 443, "udp"}, {"b.example", 80, "udp"}},
               {}},
        OKCase{"BracketedIPv6", "remote [2001:db8::1] 1194 udp6\n", {{"2001:db8::1", 1194, "udp"}}, {}},
        OKCase{"UnknownProtoDropped", "proto udp-lite\nremote a.example\n", {{"a.example", 1194, "udp"}}, {"proto"}},
        OKCase{"ExternalFiles",
               "remote a.example\nca ca.crt\ncert c.crt\nkey c.key\ntls-auth ta.key 1\nauth-user-pass creds.txt\n",
               {{"a.example", 1194, "udp"}},
               {"ca external file path", "cert external file path", "key external file path",
                "tls-auth external key path", "auth-user-pass file path"}},
        OKCase{"BlockNamesIgnoreCase", "remote a.example\n<CA>\n" + kPEM + "</ca>\n", {{"a.example", 1194, "udp"}}, {}},
        OKCase{"CommentMarksInsideBlocksAreText",
               "remote a.example\n<connection>\n# remote b.example\n</connection>\n",
               {{"a.example", 1194, "udp"}},
               {"<connection> block"}},
        OKCase{"UpperCaseDirectives", "REMOTE a.example 53 TCP\nUP /x\n", {{"a.example", 53, "tcp"}}, {"up"}}),
    [](const auto& param) { return std::string(param.param.name); });

struct ErrCase {
  const char* name;
  std::string profile;
  std::string err;
};

class ParseOVPNRejects : public ::testing::TestWithParam<ErrCase> {};

TEST_P(ParseOVPNRejects, WithOneLineReason) {
  const ErrCase& c = GetParam();
  auto r = ParseOVPN(c.profile);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), c.err);
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, ParseOVPNRejects,
    ::testing::Values(
        ErrCase{"NoRemote", "client\n", "OpenVPN profile has no remote endpoint"},
        ErrCase{"Empty", "", "OpenVPN profile has no remote endpoint"},
        ErrCase{"CaWithoutArgument", "remote a.example\nca\n", "invalid ca directive"},
        ErrCase{"KeyWithTwoArguments", "remote a.example\nkey a b\n", "invalid key directive"},
        ErrCase{"TLSCryptTooMany", "remote a.example\ntls-crypt a b c\n", "invalid tls-crypt directive"},
        ErrCase{"CipherWithoutArgument", "remote a.example\ndata-ciphers\n", "invalid data-ciphers directive"},
        ErrCase{"ProtoTwoArguments", "remote a.example\nproto udp tcp\n", "invalid proto directive"},
        ErrCase{"PortZero", "remote a.example\nport 0\n", "invalid port directive"},
        ErrCase{"AuthUserPassTwo", "remote a.example\nauth-user-pass a b\n", "invalid auth-user-pass directive"},
        ErrCase{"RemoteFourArgs", "remote a 1 udp x\n", "invalid remote directive"},
        ErrCase{"RemoteBadHost", "remote a_b.example\n", "remote host must be a hostname or IP address"},
        ErrCase{"RemoteBadPort", "remote a.example 70000\n", "invalid remote port"},
        ErrCase{"RemoteBadProto", "remote a.example 1194 sctp\n", "invalid remote protocol"},
        ErrCase{"BlockNameWithSpace", "remote a.example\n<tls auth>\n", "malformed inline block"},
        ErrCase{"EmptyBlockName", "remote a.example\n<>\n", "malformed inline block"},
        // OpenVPN ends a block at a line starting with its closing tag, so
        // what follows would come back as live directives.
        ErrCase{"ClosingTagWithTrailingText",
                "remote a.example\n<ca>\n" + kPEM + "</ca>x\nscript-security 2\nup /bin/sh\n</ca>\n",
                "inline ca block contains a line starting with <"},
        ErrCase{"IndentedTagInDroppedBlock", "remote a.example\n<connection>\n  <ca>\n</connection>\n",
                "inline connection block contains a line starting with <"},
        ErrCase{"CANotPEM", "remote a.example\n<ca>\nhello\n</ca>\n", "inline ca block must contain only PEM blocks"},
        ErrCase{"DirectiveInsidePEM",
                "remote a.example\n<key>\n-----BEGIN PRIVATE KEY-----\nAAAA\nup /bin/sh\n-----END PRIVATE "
                "KEY-----\n</key>\n",
                "inline key block must contain only PEM blocks"},
        ErrCase{"PEMLabelsDiffer",
                "remote a.example\n<key>\n-----BEGIN PRIVATE KEY-----\nAAAA\n-----END CERTIFICATE-----\n</key>\n",
                "inline key block must contain only PEM blocks"},
        ErrCase{"PEMWithoutEnd", "remote a.example\n<ca>\n-----BEGIN CERTIFICATE-----\nAAAA\n</ca>\n",
                "inline ca block must contain only PEM blocks"},
        ErrCase{"PEMWithoutBody",
                "remote a.example\n<ca>\n-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n</ca>\n",
                "inline ca block must contain only PEM blocks"},
        ErrCase{"EmptyCA", "remote a.example\n<ca>\n</ca>\n", "inline ca block must contain only PEM blocks"},
        ErrCase{"TLSAuthHoldsPEM", "remote a.example\n<tls-auth>\n" + kPEM + "</tls-auth>\n",
                "inline tls-auth block must contain only an OpenVPN static key"},
        ErrCase{"StaticKeyNotHex",
                "remote a.example\n<tls-crypt>\n-----BEGIN OpenVPN Static key V1-----\n6acef03g\n"
                "-----END OpenVPN Static key V1-----\n</tls-crypt>\n",
                "inline tls-crypt block must contain only an OpenVPN static key"},
        ErrCase{"StaticKeyTwice", "remote a.example\n<tls-crypt>\n" + kStaticKey + kStaticKey + "</tls-crypt>\n",
                "inline tls-crypt block must contain only an OpenVPN static key"}),
    [](const auto& param) { return std::string(param.param.name); });

// Windows editors save UTF-8 with a byte order mark; a profile that starts
// with its remote line must not lose it.
TEST(ParseOVPN, LeadingByteOrderMarkIsSkipped) {
  auto r = ParseOVPN(readTestdata("windows_editor.ovpn"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->options.Remotes, (std::vector<Endpoint>{{"vpn.example.com", 1194, "tcp"}}));
  EXPECT_EQ(r->options.Extra, (std::vector<vpnconn::Directive>{{"client", ""}, {"dev", "tun"}}));
  EXPECT_TRUE(r->dropped.empty());
  EXPECT_TRUE(r->secrets.contains("ovpn_ca_cert"));
}

TEST(ParseOVPN, BlockFaultsInFixtures) {
  struct Case {
    std::string file;
    std::string err;
  };
  for (const Case& c : {Case{"duplicate_ca.ovpn", "duplicate inline ca block"},
                        Case{"tls_auth_and_crypt.ovpn", "tls-auth and tls-crypt cannot both be configured"},
                        Case{"unterminated_key.ovpn", "unterminated inline key block"},
                        Case{"stray_terminator.ovpn", "unexpected inline block terminator"}}) {
    auto r = ParseOVPN(readTestdata(c.file));
    ASSERT_FALSE(r.has_value()) << c.file;
    EXPECT_EQ(r.error().message(), c.err) << c.file;
  }
}

TEST(ParseOVPN, ArmourForms) {
  // A CA chain of several blocks with blank lines and CR LF line ends, an
  // encrypted private key in the legacy form with its headers, and a static
  // key with the comment lines openvpn --genkey writes.
  const std::string chain = kPEM + "\r\n" + kPEM;
  const std::string legacyKey =
      "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: "
      "AES-256-CBC,0F1E2D3C4B5A69788796A5B4C3D2E1F0\n"
      "\nMIIEpAIBAAKCAQEA+/=\n-----END RSA PRIVATE KEY-----";
  const std::string tlsKey = "#\n# 2048 bit OpenVPN static key\n#\n" + kStaticKey;
  auto r = ParseOVPN("remote a.example\n<ca>\r\n" + chain + "</ca>\n<cert>\n" + kPEM + "</cert>\n<key>\n" + legacyKey +
                     "\n</key>\n<tls-auth>\n" + tlsKey + "</tls-auth>\n");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->secrets.at("ovpn_ca_cert"), base::trimmed(kPEM) + "\n" + base::trimmed(kPEM));
  EXPECT_EQ(r->secrets.at("ovpn_client_key"), legacyKey);
  EXPECT_EQ(r->secrets.at("tls_key"), base::trimmed(kStaticKey)) << "only the armour is kept";
}

// A tls-auth key works only with the direction the server was set up for:
// the import keeps what the profile says, from a key-direction line or the
// direction argument of tls-auth (the last one wins, as in OpenVPN).
TEST(ParseOVPN, KeepsTheTLSAuthKeyDirection) {
  const std::string block = "<tls-auth>\n" + kStaticKey + "</tls-auth>\n";
  const struct {
    const char* name;
    std::string profile;
    std::string direction;  // empty: none kept
    std::string err;
  } cases[] = {
      {"key-direction 0", "remote a.example\nkey-direction 0\n" + block, "0", ""},
      {"key-direction 1", "remote a.example\n" + block + "key-direction 1\n", "1", ""},
      {"tls-auth argument", "remote a.example\ntls-auth ta.key 0\n", "0", ""},
      {"last one wins", "remote a.example\ntls-auth ta.key 1\nkey-direction 0\n" + block, "0", ""},
      {"none given", "remote a.example\n" + block, "", ""},
      {"bad key-direction", "remote a.example\nkey-direction 2\n" + block, "", "invalid key-direction directive"},
      {"key-direction without value", "remote a.example\nkey-direction\n", "", "invalid key-direction directive"},
      {"bad tls-auth direction", "remote a.example\ntls-auth ta.key both\n", "", "invalid tls-auth directive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseOVPN(c.profile);
    if (!c.err.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    std::vector<Directive> want;
    if (!c.direction.empty()) want.push_back({"key-direction", c.direction});
    EXPECT_EQ(r->options.Extra, want);
    vpnconn::Connection conn;
    conn.Name = "x";
    conn.Type = vpnconn::TypeOpenVPN;
    conn.Server = "a.example";
    conn.OpenVPN = r->options;
    auto valid = conn.Validate();
    EXPECT_TRUE(valid) << valid.error().message();
  }
}

// Certificate tools write a text dump or "Bag Attributes" in front of a PEM
// block; OpenVPN passes over them, and so does the import, keeping only the
// armour. Whatever stands there never comes back as a directive.
TEST(ParseOVPN, TextAroundTheArmourIsLeftOut) {
  const std::string dump =
      "Bag Attributes\n    localKeyID: 01 02\nsubject=CN = client\nCertificate:\n    Data:\n"
      "        Version: 3 (0x2)\nscript-security 2\nup /tmp/x.sh\n";
  auto r = ParseOVPN("remote a.example\n<cert>\n" + dump + kPEM + "up /bin/sh\n</cert>\n<tls-auth>\n" + dump +
                     kStaticKey + "up /bin/sh\n</tls-auth>\n");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->secrets.at("ovpn_client_cert"), base::trimmed(kPEM));
  EXPECT_EQ(r->secrets.at("tls_key"), base::trimmed(kStaticKey));
  EXPECT_TRUE(vpnrules::CheckOVPNInlineSecret("ovpn_client_cert", r->secrets.at("ovpn_client_cert")));

  for (const std::string& body : {dump, dump + "-----BEGIN CERTIFICATE-----\nAAAA\n"}) {
    auto bad = ParseOVPN("remote a.example\n<cert>\n" + body + "</cert>\n");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "inline cert block must contain only PEM blocks");
  }
}

TEST(ParseOVPN, SizeLimits) {
  const std::string head = "remote a.example\n";
  // Comment lines fill the profile to exactly 4 MiB.
  std::string exact = head;
  while (exact.size() < MaxProfileSize) {
    std::size_t room = MaxProfileSize - exact.size();
    std::size_t len = std::min<std::size_t>(room, 1000);
    exact += std::string(len - 1, '#') + "\n";
  }
  ASSERT_EQ(exact.size(), MaxProfileSize);
  auto ok = ParseOVPN(exact);
  EXPECT_TRUE(ok.has_value()) << ok.error().message();

  auto over = ParseOVPN(exact + "#");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "OpenVPN profile exceeds size limit");

  std::string longLine = head + "#" + std::string(MaxProfileLine - 2, 'x') + "\n";  // line + LF = 1 MiB
  EXPECT_TRUE(ParseOVPN(longLine).has_value());
  auto tooLong = ParseOVPN(head + "#" + std::string(MaxProfileLine - 1, 'x') + "\n");
  ASSERT_FALSE(tooLong.has_value());
  EXPECT_EQ(tooLong.error().message().rfind("read OpenVPN profile: ", 0), 0u) << tooLong.error().message();
}

TEST(ParseOVPN, HelperRules) {
  EXPECT_EQ(parsePort("65535").value(), 65535);
  EXPECT_EQ(parsePort("0443").value(), 443);
  for (std::string bad : {"0", "65536", "", "+1", "-1", "1a", "99999999999"}) {
    auto p = parsePort(bad);
    ASSERT_FALSE(p.has_value()) << bad;
    EXPECT_EQ(p.error().message(), "invalid port");
  }
  EXPECT_EQ(normalizeOVPNProto("TCP6-CLIENT"), "tcp");
  EXPECT_EQ(normalizeOVPNProto("udp4"), "udp");
  EXPECT_FALSE(normalizeOVPNProto("tcp-server").has_value());
  EXPECT_EQ(parseOVPNRemote({"[[::1]]"}, "tcp").value(), (Endpoint{"::1", 0, "tcp"}));
}

TEST(EndpointsFromOVPN, UsesTheParsedRemotes) {
  std::istringstream in("proto tcp\nremote a.example\nremote a.example 443 udp\n");
  EXPECT_EQ(EndpointsFromOVPN(in), (std::vector<Endpoint>{{"a.example", 1194, "tcp"}, {"a.example", 443, "udp"}}));
  std::istringstream broken("remote a.example\n</ca>\n");
  EXPECT_TRUE(EndpointsFromOVPN(broken).empty());

  // An installed profile's key material is never kept or written back, so
  // a block without armour, which an import refuses, still gives the
  // servers.
  const std::string textForm = "remote a.example\n<cert>\nCertificate:\n    Data:\n</cert>\n";
  ASSERT_FALSE(ParseOVPN(textForm));
  std::istringstream installed(textForm);
  EXPECT_EQ(EndpointsFromOVPN(installed), (std::vector<Endpoint>{{"a.example", 1194, "udp"}}));
}

}  // namespace
}  // namespace vpnimport
