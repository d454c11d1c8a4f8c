// The editor's form as a connection, the text helpers and the PEM handling
// of OpenVPN certificate uploads.

#include <gtest/gtest.h>

#include "base/text.h"
#include "cert_fixtures.h"
#include "certstore/certstore.h"
#include "connsvc/connsvc.h"
#include "vpnconn/errors.h"

namespace connsvc {
namespace {

using certstore::testing::fixture;

const std::string kKey = "YWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWE=";  // 32 bytes

ConnForm form(std::string type, bool managed = true) {
  ConnForm f;
  f.Name = "  Office ";
  f.Type = std::move(type);
  f.Managed = managed;
  f.Server = " vpn.example.com ";
  if (f.Type == "wireguard") {
    f.WireGuardAddresses = "10.0.0.2/32, fd00::2/128";
    f.WireGuardPeerPublicKey = kKey;
  }
  return f;
}

std::vector<std::string> errorsOf(const base::Result<FormResult>& r) {
  std::vector<std::string> out;
  if (r) return out;
  if (const auto* fe = r.error().as<vpnconn::FieldErrors>()) {
    for (const auto& e : fe->errors) out.push_back(e.text());
  }
  return out;
}

TEST(ToConnection, FormsAndTheirErrors) {
  struct Case {
    const char* name;
    ConnForm form;
    std::vector<std::string> errors;
  };
  auto with = [](ConnForm f, auto change) {
    change(f);
    return f;
  };
  const std::string portErr = "port: must be a number from 1 to 65535";
  const Case cases[] = {
      {"port with blanks", with(form("sstp"), [](ConnForm& f) { f.Port = " 443 "; }), {}},
      {"port 0", with(form("sstp"), [](ConnForm& f) { f.Port = "0"; }), {portErr}},
      {"port 65536", with(form("sstp"), [](ConnForm& f) { f.Port = "65536"; }), {portErr}},
      {"port -1", with(form("sstp"), [](ConnForm& f) { f.Port = "-1"; }), {portErr}},
      {"port abc", with(form("sstp"), [](ConnForm& f) { f.Port = "abc"; }), {portErr}},
      {"unmanaged without type", with(form("", false), [](ConnForm& f) { f.Server = ""; }), {}},
      {"managed without type", form(""), {"type: select a VPN type", "type: select a supported VPN type"}},
      {"PAP unacknowledged",
       with(form("l2tp"), [](ConnForm& f) { f.L2TP.UserAuth = "pap"; }),
       {"l2tp.userAuth: PAP sends the password unencrypted inside the tunnel; tick the acknowledgement to use it"}},
      {"PAP acknowledged",
       with(form("l2tp"),
            [](ConnForm& f) {
              f.L2TP.UserAuth = "pap";
              f.PAPAcknowledged = true;
            }),
       {}},
      {"key of 31 bytes",
       with(form("wireguard"),
            [](ConnForm& f) { f.WireGuardPrivateKey = "YWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYQ=="; }),
       {"wireguard.privateKey: must be a base64-encoded 32-byte key"}},
      {"key of 33 bytes",
       with(form("wireguard"),
            [](ConnForm& f) { f.WireGuardPrivateKey = "YWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFh"; }),
       {"wireguard.privateKey: must be a base64-encoded 32-byte key"}},
      {"unpadded key",
       with(form("wireguard"),
            [](ConnForm& f) { f.WireGuardPresharedKey = "YWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWE"; }),
       {"wireguard.presharedKey: must be a base64-encoded 32-byte key"}},
      {"keepalive 25 and a blank", with(form("wireguard"), [](ConnForm& f) { f.WireGuardKeepalive = "25 "; }), {}},
      {"keepalive and MTU wrong",
       with(form("wireguard"),
            [](ConnForm& f) {
              f.WireGuardMTU = "big";
              f.WireGuardKeepalive = "2.5";
            }),
       {"wireguard.keepalive: must be a whole number of seconds", "wireguard.mtu: must be a whole number"}},
      {"keepalive out of range",
       with(form("wireguard"), [](ConnForm& f) { f.WireGuardKeepalive = "-1"; }),
       {"wireguard.keepalive: must be between 0 and 65535 seconds"}},
      {"form errors then record errors",
       with(form("sstp"),
            [](ConnForm& f) {
              f.Port = "x";
              f.Server = "bad host";
            }),
       {portErr, "server: must be a hostname or IP address"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorsOf(toConnection(c.form)), c.errors) << c.name;
  }
}

TEST(ToConnection, BuildsOptionsDefaultsAndSecrets) {
  ConnForm l2tp = form("l2tp");
  l2tp.Password = " pw ";
  l2tp.L2TPPSK = " shared ";
  l2tp.BaseSecrets = {{"tls_key", "staged"}};
  l2tp.Port = "1702";
  auto r = toConnection(l2tp);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Connection.Name, "Office");
  EXPECT_EQ(r->Connection.Server, "vpn.example.com");
  EXPECT_EQ(r->Connection.Port, 1702);
  EXPECT_EQ(r->Connection.L2TP, (vpnconn::L2TPOptions{"psk", "mschapv2", false}));
  EXPECT_EQ(r->Secrets, (vpnconn::Secrets{{"password", "pw"}, {"psk", "shared"}, {"tls_key", "staged"}}));

  ConnForm ovpn = form("openvpn");
  ovpn.OpenVPNCiphers = "AES-256-GCM;\nCHACHA20-POLY1305,";
  ovpn.OpenVPNTLSKey = "static key";
  auto o = toConnection(ovpn);
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->Connection.OpenVPN->Proto, "udp");
  EXPECT_EQ(o->Connection.OpenVPN->TLSMode, "none");
  EXPECT_EQ(o->Connection.OpenVPN->Ciphers, (std::vector<std::string>{"AES-256-GCM", "CHACHA20-POLY1305"}));
  EXPECT_EQ(o->Secrets.at("tls_key"), "static key");
  EXPECT_EQ(o->Connection.Port, 0) << "an empty port is the type's default";

  ConnForm wg = form("wireguard");
  wg.WireGuardPrivateKey = " " + kKey + " ";
  wg.WireGuardKeepalive = "25 ";
  auto w = toConnection(wg);
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(w->Connection.WireGuard->Keepalive, 25);
  EXPECT_EQ(w->Connection.WireGuard->Addresses, (std::vector<std::string>{"10.0.0.2/32", "fd00::2/128"}));
  EXPECT_EQ(w->Secrets.at("wg_private"), kKey);
}

TEST(TextHelpers, SplitListAndEndpoints) {
  EXPECT_TRUE(splitList(" ,;\r\n ;").empty());
  EXPECT_EQ(splitList("a, b;;c"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(splitList("10.0.0.2/32, fd00::2/128"), (std::vector<std::string>{"10.0.0.2/32", "fd00::2/128"}));

  struct Case {
    const char* text;
    std::string host;
    std::uint16_t port;
    const char* error;
  };
  const Case cases[] = {
      {"host:51820", "host", 51820, nullptr},
      {" fd00::1:51820 ", "fd00::1", 51820, nullptr},
      {"[fd00::1]:1", "[fd00::1]", 1, nullptr},
      {"host:", "", 0, "no port"},
      {":51820", "", 0, "no port"},
      {"host", "", 0, "no port"},
      {"host:0", "", 0, "invalid port"},
      {"host:65536", "", 0, "invalid port"},
  };
  for (const auto& c : cases) {
    auto r = parseEndpointHostPort(c.text);
    if (c.error != nullptr) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), c.error) << c.text;
    } else {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
    }
  }
}

TEST(ClientPEM, SplitsCertificateAndKeyInFileOrder) {
  const std::string bundle = fixture("client_bundle.pem");
  const std::string cert = fixture("client.pem");
  const std::string encrypted = fixture("client_legacy_encrypted.key");
  const std::string publicKey = "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n";
  const std::string needsBoth = "certificate: OpenVPN needs a PEM file with the client certificate and its private key";
  const std::string tooBig = "certificate: must be a PEM file up to 1 MiB";
  struct Case {
    const char* name;
    std::string data;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"certificate then key", bundle, ""},
      {"key then certificate", fixture("key_first.pem"), ""},
      {"public key ignored", publicKey + bundle, ""},
      {"exactly 1 MiB", certstore::testing::paddedTo(bundle, 1048576), ""},
      {"1 MiB and 1 byte", certstore::testing::paddedTo(bundle, 1048577), tooBig},
      {"empty", "", tooBig},
      {"certificate only", cert, needsBoth},
      {"PKCS #12", fixture("client.p12"), needsBoth},
      {"encrypted PKCS #1 after a certificate", cert + encrypted,
       "certificate: encrypted keys are not supported for OpenVPN; export the key without a passphrase"},
      {"encrypted PKCS #8", cert + "-----BEGIN ENCRYPTED PRIVATE KEY-----\nAAAA\n-----END ENCRYPTED PRIVATE KEY-----\n",
       "certificate: encrypted keys are not supported for OpenVPN; export the key without a passphrase"},
  };
  for (const auto& c : cases) {
    auto r = splitClientPEM(c.data);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->Certificate, cert) << c.name;
    EXPECT_TRUE(base::startsWith(r->Key, "-----BEGIN PRIVATE KEY-----\n")) << c.name;
    EXPECT_TRUE(base::endsWith(r->Key, "-----END PRIVATE KEY-----\n")) << c.name;
  }
}

TEST(ClientPEM, CertificatesOfACAUpload) {
  const std::string ca = fixture("ca.pem");
  const std::string cert = fixture("client.pem");
  EXPECT_EQ(certificatesPEM("junk\n" + ca + fixture("client_bundle.pem")).value(), ca + cert);
  EXPECT_EQ(certificatesPEM(fixture("ca.der")).error().message(), "no PEM certificate found");
  EXPECT_EQ(certificatesPEM("").error().message(), "must be a PEM file up to 1 MiB");
  EXPECT_EQ(certificatesPEM(certstore::testing::paddedTo(ca, 1048577)).error().message(),
            "must be a PEM file up to 1 MiB");
}

TEST(CertFieldError, KeepsFieldAndStateErrorsAndHidesTheRest) {
  vpnconn::FieldErrors fe;
  fe.add("certificatePassphrase", "contains invalid characters");
  EXPECT_EQ(certFieldError("certificate", fe.error()).message(), "certificatePassphrase: contains invalid characters");
  const auto helper = certFieldError("certificate", base::wrap("import", vpnconn::ErrHelperRequired));
  EXPECT_TRUE(helper.is(vpnconn::ErrHelperRequired));
  EXPECT_TRUE(certFieldError("caCertificate", vpnconn::ErrUnsupported).is(vpnconn::ErrUnsupported));
  EXPECT_EQ(certFieldError("caCertificate", base::Error("open certificate store CurrentUser\\Root: denied")).message(),
            "caCertificate: could not be imported (check the file and passphrase)");
}

}  // namespace
}  // namespace connsvc
