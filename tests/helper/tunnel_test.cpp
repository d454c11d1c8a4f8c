#include "helper/tunnel.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "fake_dialer.h"
#include "vpnconn/errors.h"

namespace {

using helper::TunnelSpec;
using vpnconn::Connection;
using vpnconn::Secrets;

const std::string kKey = std::string(43, 'A') + "=";    // 32 zero bytes
const std::string kKey2 = std::string(42, 'B') + "A=";  // another 32 bytes

Connection wireGuard() {
  return Connection{.Name = "wg0",
                    .Type = "wireguard",
                    .Managed = true,
                    .Server = "vpn.example.com",
                    .WireGuard = vpnconn::WireGuardOptions{.Addresses = {"10.0.0.2/32"}, .PeerPublicKey = kKey2}};
}

Connection openVPN(vpnconn::OpenVPNOptions o = {.Proto = "udp"}) {
  return Connection{.Name = "office", .Type = "openvpn", .Managed = true, .Server = "vpn.example.com", .OpenVPN = o};
}

const std::string kCA = "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmg\n-----END CERTIFICATE-----";
const std::string kCert = "-----BEGIN CERTIFICATE-----\nMIIBtDCCAVqg\n-----END CERTIFICATE-----";
const std::string kClientKey = "-----BEGIN PRIVATE KEY-----\nMIGHAgEAMBMG\n-----END PRIVATE KEY-----";
const std::string kTLSKey =
    "#\n# 2048 bit OpenVPN static key\n#\n-----BEGIN OpenVPN Static key V1-----\n6acef03f62675b4b\n"
    "-----END OpenVPN Static key V1-----";

Secrets certSecrets() { return {{"ovpn_ca_cert", kCA}, {"ovpn_client_cert", kCert}, {"ovpn_client_key", kClientKey}}; }

const vpnconn::FieldError* onlyField(const base::Error& e) {
  const auto* fe = e.as<vpnconn::FieldErrors>();
  if (fe == nullptr || fe->errors.size() != 1) return nullptr;
  return &fe->errors[0];
}

TEST(TunnelSpecFor, WireGuardDefaults) {
  auto spec = helper::TunnelSpecFor(wireGuard(), {{"wg_private", kKey}, {"wg_psk", ""}, {"password", "x"}});
  ASSERT_TRUE(spec) << spec.error().message();
  EXPECT_EQ(spec->Name, "wg0");
  ASSERT_TRUE(spec->WireGuard);
  EXPECT_FALSE(spec->OpenVPN);
  EXPECT_EQ(spec->WireGuard->Endpoint, (netlock::Endpoint{.Host = "vpn.example.com", .Port = 51820, .Proto = "udp"}));
  EXPECT_EQ(spec->WireGuard->AllowedIPs, (std::vector<std::string>{"0.0.0.0/0", "::/0"}));
  EXPECT_EQ(spec->Secrets, (Secrets{{"wg_private", kKey}})) << "empty and foreign secrets stay behind";
}

TEST(TunnelSpecFor, OpenVPNFillsRemotesAndSecrets) {
  auto c = openVPN({.NeedsUserPass = true, .TLSMode = "auth"});
  c.Username = "alice";
  c.Port = 1195;
  Secrets s = certSecrets();
  s["password"] = "pw";
  s["tls_key"] = kTLSKey;
  auto spec = helper::TunnelSpecFor(c, s);
  ASSERT_TRUE(spec) << spec.error().message();
  EXPECT_EQ(spec->Username, "alice");
  ASSERT_TRUE(spec->OpenVPN);
  EXPECT_EQ(spec->OpenVPN->Proto, "udp");
  EXPECT_EQ(spec->OpenVPN->Remotes, (std::vector<netlock::Endpoint>{{"vpn.example.com", 1195, "udp"}}));
  EXPECT_EQ(spec->Secrets.size(), 5u);
}

TEST(TunnelSpecFor, FirstFailingStepWins) {
  auto userPass = openVPN({.NeedsUserPass = true});
  auto userPassNamed = userPass;
  userPassNamed.Username = "alice";
  auto tls = openVPN({.TLSMode = "crypt"});
  auto imported = wireGuard();
  imported.Managed = false;
  auto longName = wireGuard();
  longName.Name = "sixteen-chars-xx";
  auto l2tp = Connection{.Name = "l", .Type = "l2tp", .Managed = true, .Server = "vpn.example.com"};

  struct Case {
    const char* name;
    Connection c;
    Secrets s;
    std::string field;  // a single field error on this field, or
    std::string text;   // exactly this error text
  } cases[] = {
      {"UserNameMissing", userPass, certSecrets(), "username", ""},
      {"PasswordMissing", userPassNamed, certSecrets(), "password", ""},
      {"TLSKeyEmpty", tls,
       [] {
         auto s = certSecrets();
         s["tls_key"] = "";
         return s;
       }(),
       "openvpn.tlsKey", ""},
      {"NoCA", openVPN(), {{"ovpn_client_cert", "C"}, {"ovpn_client_key", "K"}}, "caCertificate", ""},
      {"CertWithoutKey", openVPN(), {{"ovpn_ca_cert", "CA"}, {"ovpn_client_cert", "C"}}, "certificate", ""},
      {"NeitherCertNorPassword", openVPN(), {{"ovpn_ca_cert", "CA"}}, "certificate", ""},
      {"WireGuardPrivateKeyMissing", wireGuard(), {}, "wireguard.privateKey", ""},
      {"WireGuardNameTooLong", longName, {{"wg_private", kKey}}, "name", ""},
      {"EmptyPasswordPassesFieldsButNotValidation", userPassNamed,
       [] {
         auto s = certSecrets();
         s["password"] = "";
         return s;
       }(),
       "", "invalid tunnel settings: OpenVPN username and password are required"},
      {"BadPrivateKey",
       wireGuard(),
       {{"wg_private", "short"}},
       "",
       "invalid tunnel settings: WireGuard keys must be base64-encoded 32-byte values"},
      {"NotATunnelType",
       l2tp,
       {},
       "",
       "VPN type is not supported on this operating system: l2tp is not a helper tunnel type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = helper::TunnelSpecFor(c.c, c.s);
    ASSERT_FALSE(r);
    if (!c.field.empty()) {
      const auto* fe = onlyField(r.error());
      ASSERT_NE(fe, nullptr) << r.error().message();
      EXPECT_EQ(fe->Field, c.field) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.text);
    }
  }
  auto ro = helper::TunnelSpecFor(imported, {{"wg_private", kKey}});
  ASSERT_FALSE(ro);
  EXPECT_TRUE(ro.error().sameAs(vpnconn::ErrImportedReadOnly));
  auto unsupported = helper::TunnelSpecFor(l2tp, {});
  EXPECT_TRUE(base::is(unsupported.error(), vpnconn::ErrUnsupported));
}

TunnelSpec validWireGuardSpec() {
  return TunnelSpec{.Name = "wg0",
                    .Type = "wireguard",
                    .WireGuard = helper::WireGuardSpec{.Addresses = {"10.0.0.2/32"},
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
                    .OpenVPN = helper::OpenVPNSpec{.Proto = "udp",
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
      {"BothSpecs", false, [](TunnelSpec& s) { s.OpenVPN = helper::OpenVPNSpec{}; },
       "WireGuard specification is required"},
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

// ConnectionHelper over a scripted helper.
struct HelperFixture {
  std::shared_ptr<helpertest::ScriptedDialer> dialer;
  helper::ConnectionHelper h;
  explicit HelperFixture(const std::string& reply)
      : dialer(helpertest::ScriptedDialer::answering(reply)), h(std::make_shared<helper::Client>(dialer)) {}
};

TEST(ConnectionHelper, RequestsCarryNameAndType) {
  HelperFixture f(R"({"v":1,"ok":true,"state":"up","endpoints":[{"host":"h","port":1}]})");
  const auto ctx = base::Context::background();
  ASSERT_TRUE(f.h.TunnelUp(ctx, wireGuard()));
  ASSERT_TRUE(f.h.TunnelDown(ctx, wireGuard()));
  ASSERT_TRUE(f.h.RemoveTunnel(ctx, wireGuard()));
  auto st = f.h.TunnelStatus(ctx, wireGuard());
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, "up");
  auto eps = f.h.TunnelEndpoints(ctx, wireGuard());
  ASSERT_TRUE(eps);
  EXPECT_EQ(eps->size(), 1u);
  ASSERT_TRUE(f.h.ApplyTunnel(ctx, wireGuard(), {{"wg_private", kKey}}));
  const auto reqs = f.dialer->requests();
  ASSERT_EQ(reqs.size(), 6u);
  EXPECT_EQ(reqs[0], R"({"v":1,"op":"tunnel.up","name":"wg0","type":"wireguard"})");
  EXPECT_EQ(reqs[1], R"({"v":1,"op":"tunnel.down","name":"wg0","type":"wireguard"})");
  EXPECT_EQ(reqs[2], R"({"v":1,"op":"tunnel.remove","name":"wg0","type":"wireguard"})");
  EXPECT_EQ(reqs[3], R"({"v":1,"op":"status","name":"wg0","type":"wireguard"})");
  EXPECT_EQ(reqs[4], R"({"v":1,"op":"endpoints","name":"wg0"})");
  EXPECT_TRUE(reqs[5].starts_with(R"({"v":1,"op":"tunnel.apply","tunnel":{"name":"wg0","type":"wireguard",)"))
      << reqs[5];
}

TEST(ConnectionHelper, RefusalsBeforeAnyRequest) {
  HelperFixture f(R"({"v":1,"ok":true})");
  const auto ctx = base::Context::background();
  auto imported = wireGuard();
  imported.Managed = false;
  auto r = f.h.RemoveTunnel(ctx, imported);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().sameAs(vpnconn::ErrImportedReadOnly));

  auto sstp = Connection{.Name = "s", .Type = "sstp", .Server = "x"};
  auto up = f.h.TunnelUp(ctx, sstp);
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().message(),
            "VPN type is not supported on this operating system: sstp is not a helper tunnel type");

  auto badName = wireGuard();
  badName.Name = "CON";
  EXPECT_FALSE(f.h.TunnelStatus(ctx, badName));
  EXPECT_FALSE(f.h.ApplyTunnel(ctx, wireGuard(), {}));

  EXPECT_FALSE(f.h.ImportMachineCert(ctx, "", "pw"));
  auto big = f.h.ImportMachineCert(ctx, std::string(32769, 'p'), "");
  ASSERT_FALSE(big);
  const auto* fe = onlyField(big.error());
  ASSERT_NE(fe, nullptr);
  EXPECT_EQ(fe->Field, "certificate");
  EXPECT_EQ(fe->Msg, "machine certificate must be between 1 byte and 32 KiB");
  EXPECT_EQ(f.dialer->dials(), 0);
}

TEST(ConnectionHelper, MachineCertificate) {
  HelperFixture f(
      R"({"v":1,"ok":true,"cert":{"store":"LocalMachine\\My","thumbprint":"AB","notAfter":"2030-01-01T00:00:00Z"}})");
  auto r = f.h.ImportMachineCert(base::Context::background(), std::string(32768, 'p'), "secret");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Store, "LocalMachine\\My");
  EXPECT_EQ(r->Thumbprint, "AB");
  ASSERT_EQ(f.dialer->requests().size(), 1u);
  EXPECT_TRUE(f.dialer->requests()[0].ends_with(R"(","passphrase":"secret"}})"));

  HelperFixture none(R"({"v":1,"ok":true})");
  auto missing = none.h.ImportMachineCert(base::Context::background(), "p", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "helper returned no certificate reference");
}

TEST(ConnectionHelper, RepliesAreMapped) {
  const auto ctx = base::Context::background();
  HelperFixture starting(R"({"v":1,"ok":true,"state":"starting"})");
  auto st = starting.h.TunnelStatus(ctx, wireGuard());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "helper returned an unknown tunnel state");

  HelperFixture unsupported(R"({"v":1,"ok":false,"code":"unsupported","message":"WireGuard is not installed"})");
  auto up = unsupported.h.TunnelUp(ctx, wireGuard());
  ASSERT_FALSE(up);
  EXPECT_TRUE(base::is(up.error(), vpnconn::ErrUnsupported));
  EXPECT_EQ(up.error().message(), "VPN type is not supported on this operating system: WireGuard is not installed");

  auto dialer = std::make_shared<helpertest::ScriptedDialer>();
  dialer->dialError = base::Error("open pipe: gone");
  helper::ConnectionHelper unreachable(std::make_shared<helper::Client>(dialer));
  auto eps = unreachable.TunnelEndpoints(ctx, wireGuard());
  ASSERT_FALSE(eps);
  EXPECT_TRUE(base::is(eps.error(), vpnconn::ErrHelperRequired));
  EXPECT_TRUE(
      eps.error().message().starts_with("Telvix helper is required but unavailable: Telvix helper unavailable"));

  helper::ConnectionHelper noClient(nullptr);
  EXPECT_TRUE(base::is(noClient.TunnelUp(ctx, wireGuard()).error(), vpnconn::ErrHelperRequired));
}

}  // namespace
