/*
 * Checks the path from a stored connection and its secrets to a helper request, and from the reply
 * back to a result. TunnelSpecFor is tested alone first: the defaults it fills in, the secrets it
 * passes on and the order in which it refuses bad input. ConnectionHelper then runs over a
 * scripted dialer, so the tests can read the exact request lines, prove that refusals happen
 * before any dial, and see how replies and connection failures are mapped.
 */
#include "helper/tunnel.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "fake_dialer.h"
#include "ipc/tunnel_material.h"
#include "vpnconn/errors.h"

namespace {

using ipc::TunnelSpec;
using ipc::testing::kCA;
using ipc::testing::kCert;
using ipc::testing::kClientKey;
using ipc::testing::kKey;
using ipc::testing::kKey2;
using ipc::testing::kTLSKey;
using vpnconn::Connection;
using vpnconn::Secrets;

// A valid connection that leaves out port, endpoint and allowed addresses, so that TunnelSpecFor
// has to supply them. Tests copy it and spoil one property at a time.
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

// Holds the complete certificate set but no password and no TLS key; tests add those where the
// options ask for them.
Secrets certSecrets() {
  return {{"ovpn_ca_cert", kCA}, {"ovpn_client_cert", kCert}, {"ovpn_client_key", kClientKey}};
}

// Returns null unless the error holds exactly one field error, so a match also proves that nothing
// else was reported. The pointer leads into e and is valid only as long as e lives.
const vpnconn::FieldError* onlyField(const base::Error& e) {
  const auto* fe = e.as<vpnconn::FieldErrors>();
  if (fe == nullptr || fe->errors.size() != 1) return nullptr;
  return &fe->errors[0];
}

TEST(TunnelSpecFor, WireGuardDefaults) {
  // The empty wg_psk and the password, which WireGuard does not use, must both be dropped before
  // anything is sent to the helper.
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
  // Proto is not set, so the expected udp in both the spec and the remote is filled in. The remote
  // is built from the connection's server and port.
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
  // Three certificate secrets, the password and the TLS key: with these options all five are
  // needed, so none is dropped.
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
  // These 16 characters are too many for a WireGuard tunnel name.
  longName.Name = "sixteen-chars-xx";
  auto l2tp = Connection{.Name = "l", .Type = "l2tp", .Managed = true, .Server = "vpn.example.com"};

  // The order of checks is visible where an input has several faults: UserNameMissing also lacks a
  // password, yet only the username is reported. Presence is tested before content, which is why
  // the short placeholder certificates are enough for the field cases. An empty TLS key counts as
  // missing, whereas an empty password passes the field step and is refused by the later
  // validation of the whole spec.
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
  // Everything but the Managed flag is valid here, so the refusal can only come from the
  // connection being imported.
  auto ro = helper::TunnelSpecFor(imported, {{"wg_private", kKey}});
  ASSERT_FALSE(ro);
  EXPECT_TRUE(ro.error().sameAs(vpnconn::ErrImportedReadOnly));
  auto unsupported = helper::TunnelSpecFor(l2tp, {});
  // The table compares only the text for this type; callers also rely on finding ErrUnsupported in
  // the chain.
  EXPECT_TRUE(base::is(unsupported.error(), vpnconn::ErrUnsupported));
}

// ConnectionHelper over a scripted helper.
struct HelperFixture {
  // Must stay declared before h, because members are initialized in declaration order and h's
  // client is built from this dialer. Tests use it to read requests and count dials.
  std::shared_ptr<helpertest::ScriptedDialer> dialer;
  helper::ConnectionHelper h;
  explicit HelperFixture(const std::string& reply)
      : dialer(helpertest::ScriptedDialer::answering(reply)), h(std::make_shared<helper::Client>(dialer)) {}
};

TEST(ConnectionHelper, RequestsCarryNameAndType) {
  // The single reply carries both a state and endpoints, so it satisfies every call below.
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
  // One dial is made per call, so the index of a request is the position of its call above.
  const auto reqs = f.dialer->requests();
  ASSERT_EQ(reqs.size(), 6u);
  EXPECT_EQ(reqs[0], R"({"v":1,"op":"tunnel.up","name":"wg0","type":"wireguard"})");
  EXPECT_EQ(reqs[1], R"({"v":1,"op":"tunnel.down","name":"wg0","type":"wireguard"})");
  EXPECT_EQ(reqs[2], R"({"v":1,"op":"tunnel.remove","name":"wg0","type":"wireguard"})");
  EXPECT_EQ(reqs[3], R"({"v":1,"op":"status","name":"wg0","type":"wireguard"})");
  // The endpoints request names the tunnel only; the other name-based requests also send the type.
  EXPECT_EQ(reqs[4], R"({"v":1,"op":"endpoints","name":"wg0"})");
  // Only the start is compared, as the rest of the line holds the full spec and the key.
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

  // The type is checked locally, so an unsupported one never costs a round trip.
  auto sstp = Connection{.Name = "s", .Type = "sstp", .Server = "x"};
  auto up = f.h.TunnelUp(ctx, sstp);
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().message(),
            "VPN type is not supported on this operating system: sstp is not a helper tunnel type");

  auto badName = wireGuard();
  // CON is a reserved device name on Windows. Names are checked even for a mere status query.
  badName.Name = "CON";
  EXPECT_FALSE(f.h.TunnelStatus(ctx, badName));
  // With no secrets the spec cannot be built, since the private key is missing.
  EXPECT_FALSE(f.h.ApplyTunnel(ctx, wireGuard(), {}));

  EXPECT_FALSE(f.h.ImportMachineCert(ctx, "", "pw"));
  // One byte above the limit of 32 KiB, which is 32768 bytes.
  auto big = f.h.ImportMachineCert(ctx, std::string(32769, 'p'), "");
  ASSERT_FALSE(big);
  const auto* fe = onlyField(big.error());
  ASSERT_NE(fe, nullptr);
  EXPECT_EQ(fe->Field, "certificate");
  EXPECT_EQ(fe->Msg, "machine certificate must be between 1 byte and 32 KiB");
  // Covers all refusals above at once: not one of them reached the dialer.
  EXPECT_EQ(f.dialer->dials(), 0);
}

TEST(ConnectionHelper, MachineCertificate) {
  HelperFixture f(
      R"({"v":1,"ok":true,"cert":{"store":"LocalMachine\\My","thumbprint":"AB","notAfter":"2030-01-01T00:00:00Z"}})");
  // Exactly the largest size allowed. As base64 it grows to 43692 characters, which still fits the
  // 65536 byte limit of a request line.
  auto r = f.h.ImportMachineCert(base::Context::background(), std::string(32768, 'p'), "secret");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Store, "LocalMachine\\My");
  EXPECT_EQ(r->Thumbprint, "AB");
  ASSERT_EQ(f.dialer->requests().size(), 1u);
  // The leading quote closes the certificate data, so this also shows that the passphrase is
  // written right after it, as the last member.
  EXPECT_TRUE(f.dialer->requests()[0].ends_with(R"(","passphrase":"secret"}})"));

  // An ok reply without a certificate is an error, because the caller would have no reference to
  // store.
  HelperFixture none(R"({"v":1,"ok":true})");
  auto missing = none.h.ImportMachineCert(base::Context::background(), "p", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "helper returned no certificate reference");
}

// Removal names the certificate by its thumbprint; the helper keeps one it
// did not import, which is an answer, not a failure.
TEST(ConnectionHelper, MachineCertificateRemoval) {
  const auto ctx = base::Context::background();
  const vpnconn::CertRef ref{"LocalMachine\\My", std::string(40, 'A'), "CN=m", {}, true};
  HelperFixture removed(R"({"v":1,"ok":true})");
  auto r = removed.h.RemoveMachineCert(ctx, ref);
  ASSERT_TRUE(r) << r.error().message();
  // True means the certificate was removed; false, further down, means the helper kept it.
  EXPECT_TRUE(*r);
  ASSERT_EQ(removed.dialer->requests().size(), 1u);
  EXPECT_NE(removed.dialer->requests()[0].find(R"({"v":1,"op":"cert.remove_machine","thumbprint":")" +
                                               std::string(40, 'A') + R"("})"),
            std::string::npos)
      << removed.dialer->requests()[0];

  // The code cert_kept is the one failure reply turned into a value here. The backend_failed reply
  // below stays an error and keeps its code and text.
  HelperFixture kept(R"({"v":1,"ok":false,"code":"cert_kept","message":"not added by the Telvix helper"})");
  auto k = kept.h.RemoveMachineCert(ctx, ref);
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_FALSE(*k);

  HelperFixture failed(R"({"v":1,"ok":false,"code":"backend_failed","message":"access denied"})");
  auto f = failed.h.RemoveMachineCert(ctx, ref);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "backend_failed: access denied");
}

TEST(ConnectionHelper, RepliesAreMapped) {
  const auto ctx = base::Context::background();
  // The reply itself is valid and says ok, but a state outside the known set must not be passed on
  // to callers.
  HelperFixture starting(R"({"v":1,"ok":true,"state":"starting"})");
  auto st = starting.h.TunnelStatus(ctx, wireGuard());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "helper returned an unknown tunnel state");

  // Remote errors go through the same mapping as in the protocol tests: the code selects the known
  // error and the helper's message is appended.
  HelperFixture unsupported(R"({"v":1,"ok":false,"code":"unsupported","message":"WireGuard is not installed"})");
  auto up = unsupported.h.TunnelUp(ctx, wireGuard());
  ASSERT_FALSE(up);
  EXPECT_TRUE(base::is(up.error(), vpnconn::ErrUnsupported));
  EXPECT_EQ(up.error().message(), "VPN type is not supported on this operating system: WireGuard is not installed");

  auto dialer = std::make_shared<helpertest::ScriptedDialer>();
  // Makes the dial itself fail, so the error passes two steps: the client reports the helper as
  // unavailable, and the mapping turns that into ErrHelperRequired with the earlier text kept
  // behind it.
  dialer->dialError = base::Error("open pipe: gone");
  helper::ConnectionHelper unreachable(std::make_shared<helper::Client>(dialer));
  auto eps = unreachable.TunnelEndpoints(ctx, wireGuard());
  ASSERT_FALSE(eps);
  EXPECT_TRUE(base::is(eps.error(), vpnconn::ErrHelperRequired));
  EXPECT_TRUE(
      eps.error().message().starts_with("Telvix helper is required but unavailable: Telvix helper unavailable"));

  // A missing client is reported like an unreachable helper, so callers need no separate check for
  // it.
  helper::ConnectionHelper noClient(nullptr);
  EXPECT_TRUE(base::is(noClient.TunnelUp(ctx, wireGuard()).error(), vpnconn::ErrHelperRequired));
}

}  // namespace
