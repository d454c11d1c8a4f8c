#include "ipc/tunnel_spec.h"

#include <gtest/gtest.h>

#include <functional>

#include "ipc/tunnel_material.h"

namespace ipc {
namespace {

using testing::kCA;
using testing::kCert;
using testing::kKey;
using testing::kKey2;
using testing::kTLSKey;

TunnelSpec validWireGuardSpec() {
  return TunnelSpec{.Name = "wg0",
                    .Type = "wireguard",
                    .WireGuard = WireGuardSpec{.Addresses = {"10.0.0.2/32"},
                                               .DNS = {"1.1.1.1", "fe80::1%3", "dns.example."},
                                               .PeerPublicKey = kKey2,
                                               .Endpoint = {"vpn.example.com", 51820, "udp"},
                                               .AllowedIPs = {"0.0.0.0/0"}},
                    .Secrets = {{"wg_private", kKey}}};
}

TunnelSpec validOpenVPNSpec() {
  return TunnelSpec{.Name = "office",
                    .Type = "openvpn",
                    .Username = "alice",
                    .OpenVPN = OpenVPNSpec{.Proto = "udp",
                                           .Remotes = {{"vpn.example.com", 1194, "udp"}},
                                           .NeedsUserPass = true,
                                           .TLSMode = "auth",
                                           .Ciphers = {"AES-256-GCM"},
                                           .Extra = {{"verb", "3"}, {"nobind", ""}}},
                    .Secrets = {{"password", "pw"}, {"tls_key", kTLSKey}, {"ovpn_ca_cert", kCA + "\r\n\r\n" + kCA}}};
}

TEST(TunnelSpecValidate, ValidSpecsPass) {
  EXPECT_TRUE(validWireGuardSpec().Validate());
  EXPECT_TRUE(validOpenVPNSpec().Validate());
}

TEST(TunnelSpecValidate, EveryRule) {
  using Edit = std::function<void(TunnelSpec&)>;
  struct Case {
    const char* name;
    bool openvpn;
    Edit edit;
    std::string error;  // empty: still valid
  } cases[] = {
      {"WireGuardName16", false, [](TunnelSpec& s) { s.Name = "sixteen-chars-xx"; }, "invalid tunnel name"},
      {"OpenVPNName32", true, [](TunnelSpec& s) { s.Name = std::string(32, 'o'); }, ""},
      {"ReservedName", true, [](TunnelSpec& s) { s.Name = "aux.1"; }, "invalid tunnel name"},
      {"BothSpecs", false, [](TunnelSpec& s) { s.OpenVPN = OpenVPNSpec{}; }, "WireGuard specification is required"},
      {"NoOpenVPNSpec", true, [](TunnelSpec& s) { s.OpenVPN.reset(); }, "OpenVPN specification is required"},
      {"OtherType", true, [](TunnelSpec& s) { s.Type = "sstp"; }, "unsupported tunnel type"},
      {"PeerKeyShort", false, [](TunnelSpec& s) { s.WireGuard->PeerPublicKey = "AAAA"; },
       "WireGuard keys must be base64-encoded 32-byte values"},
      {"EndpointTCP", false, [](TunnelSpec& s) { s.WireGuard->Endpoint.Proto = "tcp"; }, "invalid WireGuard endpoint"},
      {"EndpointNoPort", false, [](TunnelSpec& s) { s.WireGuard->Endpoint.Port = 0; }, "invalid WireGuard endpoint"},
      {"NoAllowedIPs", false, [](TunnelSpec& s) { s.WireGuard->AllowedIPs.clear(); },
       "WireGuard addresses and allowed IPs must be valid CIDR lists"},
      {"AddressWithoutPrefix", false, [](TunnelSpec& s) { s.WireGuard->Addresses = {"10.0.0.2"}; },
       "WireGuard addresses and allowed IPs must be valid CIDR lists"},
      {"DNSUnderscore", false, [](TunnelSpec& s) { s.WireGuard->DNS = {"dns_1.example"}; },
       "invalid WireGuard DNS entry"},
      {"DNSLeadingSpace", false, [](TunnelSpec& s) { s.WireGuard->DNS = {" dns.example"}; },
       "invalid WireGuard DNS entry"},
      {"DNSZoneWithLineFeed", false, [](TunnelSpec& s) { s.WireGuard->DNS = {"fe80::1%x\nPostUp=/bin/sh"}; },
       "invalid WireGuard DNS entry"},
      {"EndpointZoneWithSpace", false, [](TunnelSpec& s) { s.WireGuard->Endpoint.Host = "fe80::1%eth0 x"; },
       "invalid WireGuard endpoint"},
      {"MTU575", false, [](TunnelSpec& s) { s.WireGuard->MTU = 575; }, "invalid WireGuard keepalive or MTU"},
      {"MTU9001", false, [](TunnelSpec& s) { s.WireGuard->MTU = 9001; }, "invalid WireGuard keepalive or MTU"},
      {"MTU576", false, [](TunnelSpec& s) { s.WireGuard->MTU = 576; }, ""},
      {"Keepalive65536", false, [](TunnelSpec& s) { s.WireGuard->Keepalive = 65536; },
       "invalid WireGuard keepalive or MTU"},
      {"KeepaliveNegative", false, [](TunnelSpec& s) { s.WireGuard->Keepalive = -1; },
       "invalid WireGuard keepalive or MTU"},
      {"Keepalive65535", false, [](TunnelSpec& s) { s.WireGuard->Keepalive = 65535; }, ""},
      {"BadPSK", false, [](TunnelSpec& s) { s.Secrets["wg_psk"] = "nope"; }, "WireGuard pre-shared key is invalid"},
      {"ForeignSecretWireGuard", false, [](TunnelSpec& s) { s.Secrets["password"] = "x"; },
       "unsupported tunnel secret kind"},
      {"NoRemotes", true, [](TunnelSpec& s) { s.OpenVPN->Remotes.clear(); }, "invalid OpenVPN transport settings"},
      {"BadTLSMode", true, [](TunnelSpec& s) { s.OpenVPN->TLSMode = "both"; }, "invalid OpenVPN transport settings"},
      {"RemoteNoProto", true, [](TunnelSpec& s) { s.OpenVPN->Remotes[0].Proto = ""; },
       "invalid OpenVPN remote endpoint"},
      {"RemoteBadHost", true, [](TunnelSpec& s) { s.OpenVPN->Remotes[0].Host = "a b"; },
       "invalid OpenVPN remote endpoint"},
      {"RemoteZoneWithLineFeed", true, [](TunnelSpec& s) { s.OpenVPN->Remotes[0].Host = "fe80::1%x\nup /bin/sh"; },
       "invalid OpenVPN remote endpoint"},
      {"EmptyPassword", true, [](TunnelSpec& s) { s.Secrets["password"] = ""; },
       "OpenVPN username and password are required"},
      {"CipherNone", true, [](TunnelSpec& s) { s.OpenVPN->Ciphers = {"NONE"}; }, "invalid OpenVPN cipher"},
      {"CipherUnderscore", true, [](TunnelSpec& s) { s.OpenVPN->Ciphers = {"AES_256"}; }, "invalid OpenVPN cipher"},
      {"DirectiveRoute", true,
       [](TunnelSpec& s) {
         s.OpenVPN->Extra = {{"route", "10.0.0.0"}};
       },
       "unsupported OpenVPN directive"},
      {"DirectiveLineFeed", true,
       [](TunnelSpec& s) {
         s.OpenVPN->Extra = {{"verb", "3\nup /bin/sh"}};
       },
       "unsupported OpenVPN directive"},
      // The service writes the value after the name on one line: one that
      // OpenVPN would refuse, or read as something else, is refused here.
      {"DirectiveValueWithBlank", true,
       [](TunnelSpec& s) {
         s.OpenVPN->Extra = {{"auth", "SHA 256"}};
       },
       "the value of OpenVPN directive auth must be one word, without quotes, backslashes, \"#\" or \";\""},
      {"DirectiveValueQuoted", true,
       [](TunnelSpec& s) {
         s.OpenVPN->Extra = {{"auth", "'SHA256'"}};
       },
       "the value of OpenVPN directive auth must be one word, without quotes, backslashes, \"#\" or \";\""},
      {"DirectiveFlagWithValue", true,
       [](TunnelSpec& s) {
         s.OpenVPN->Extra = {{"nobind", "yes"}};
       },
       "OpenVPN directive nobind takes no value"},
      {"DirectiveTwoWords", true,
       [](TunnelSpec& s) {
         s.OpenVPN->Extra = {{"tls-version-min", "1.2 or-highest"}, {"explicit-exit-notify", "2"}};
       },
       ""},
      {"TLSKeyMissing", true, [](TunnelSpec& s) { s.Secrets.erase("tls_key"); }, "OpenVPN TLS key is required"},
      {"TLSKeyNUL", true, [](TunnelSpec& s) { s.Secrets["tls_key"] = std::string("a\0b", 3); },
       "OpenVPN TLS key is required"},
      {"ForeignSecretOpenVPN", true, [](TunnelSpec& s) { s.Secrets["wg_private"] = kKey; },
       "unsupported tunnel secret kind"},
      {"SecretNUL", true, [](TunnelSpec& s) { s.Secrets["ovpn_client_key"] = std::string("k\0", 2); },
       "tunnel secret contains invalid data"},
      {"PasswordLineFeed", true, [](TunnelSpec& s) { s.Secrets["password"] = "pw\nx"; },
       "single-line tunnel secret contains line breaks"},
      // Inline material is written back between tags: a line starting with
      // "<" would end the block early and turn the rest into directives.
      {"TagLineInCA", true,
       [](TunnelSpec& s) { s.Secrets["ovpn_ca_cert"] = kCA + "\n</ca>\nscript-security 2\nup /bin/sh\n<ca>\n" + kCA; },
       "OpenVPN CA certificate contains a line starting with <"},
      {"ClientKeyNotPEM", true,
       [](TunnelSpec& s) {
         s.Secrets["ovpn_client_cert"] = kCert;
         s.Secrets["ovpn_client_key"] = "K";
       },
       "OpenVPN client key must contain only PEM blocks"},
      {"ClientCertWithDirective", true, [](TunnelSpec& s) { s.Secrets["ovpn_client_cert"] = kCert + "\nup /bin/sh"; },
       "OpenVPN client certificate must contain only PEM blocks"},
      {"TLSKeyHoldsPEM", true, [](TunnelSpec& s) { s.Secrets["tls_key"] = kCA; },
       "OpenVPN TLS key must contain only an OpenVPN static key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelSpec s = c.openvpn ? validOpenVPNSpec() : validWireGuardSpec();
    c.edit(s);
    auto r = s.Validate();
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace ipc
