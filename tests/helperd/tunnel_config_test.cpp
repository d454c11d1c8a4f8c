#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <new>

#include "helperd/tunnels_config.h"
#include "vpnrules/kinds.h"
#include "vpnrules/tunnel_name.h"

namespace helperd {
namespace {

constexpr std::string_view kFolder = "/var/lib/telvix/tunnels/work";
const std::string kCA = "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUQ2E=\n-----END CERTIFICATE-----\n";
const std::string kCert = "-----BEGIN CERTIFICATE-----\nMIIBtDCCAVqgAwIBAgIUY2xp\n-----END CERTIFICATE-----\n";
const std::string kKey = "-----BEGIN PRIVATE KEY-----\nMIGHAgEAMBMGByqGSM49AgEG\n-----END PRIVATE KEY-----\n";
const std::string kStatic =
    "#\n# 2048 bit OpenVPN static key\n#\n-----BEGIN OpenVPN Static key V1-----\n"
    "0123456789abcdef0123456789abcdef\n-----END OpenVPN Static key V1-----\n";
const std::string kWGKey = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
const std::string kWGPeer = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
const std::string kWGPSK = "FpCyhws9cxwWoV4xELtfJvjJN+zQVRPISllRWgeopVE=";

ipc::TunnelSpec openvpn() {
  ipc::TunnelSpec s;
  s.Name = "work";
  s.Type = "openvpn";
  s.OpenVPN = ipc::OpenVPNSpec{
      .Proto = "udp", .Remotes = {{"vpn.example.com", 1194, "udp"}, {"2001:db8::1", 443, "tcp"}}, .TLSMode = "none"};
  s.Secrets = {{"ovpn_ca_cert", kCA}, {"ovpn_client_cert", kCert}, {"ovpn_client_key", kKey}};
  return s;
}

ipc::TunnelSpec wireguard() {
  ipc::TunnelSpec s;
  s.Name = "wg-home";
  s.Type = "wireguard";
  s.WireGuard = ipc::WireGuardSpec{.Addresses = {"10.8.0.2/32", "fd00::2/128"},
                                   .PeerPublicKey = kWGPeer,
                                   .Endpoint = {"198.51.100.7", 51820, "udp"},
                                   .AllowedIPs = {"0.0.0.0/0", "::/0"}};
  s.Secrets = {{"wg_private", kWGKey}};
  return s;
}

TEST(OpenVPNConfig, CertificateProfileIsTheFixedDirectivesAndInlineBlocks) {
  auto files = OpenVPNFiles(openvpn(), kFolder);
  ASSERT_TRUE(files) << files.error().message();
  ASSERT_EQ(files->size(), 1u) << "no password, no auth file";
  EXPECT_EQ((*files)[0].Name, "openvpn.conf");
  EXPECT_EQ((*files)[0].Content,
            "# Written by telvix-helper for tunnel work; replaced on every change.\n"
            "client\n"
            "dev work\n"
            "dev-type tun\n"
            "proto udp\n"
            "remote vpn.example.com 1194 udp\n"
            "remote 2001:db8::1 443 tcp\n"
            "nobind\n"
            "script-security 1\n"
            "verb 3\n"
            "management /var/lib/telvix/tunnels/work/mgmt.sock unix\n"
            "<ca>\n" +
                kCA + "</ca>\n<cert>\n" + kCert + "</cert>\n<key>\n" + kKey + "</key>\n");
}

TEST(OpenVPNConfig, FieldsBecomeTheirLines) {
  struct Case {
    const char* what;
    std::function<void(ipc::TunnelSpec&)> change;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"tls-auth writes the client key direction before the block",
       [](ipc::TunnelSpec& s) {
         s.OpenVPN->TLSMode = "auth";
         s.Secrets["tls_key"] = kStatic;
       },
       {"key-direction 1\n<tls-auth>\n#\n# 2048 bit", "-----END OpenVPN Static key V1-----\n</tls-auth>\n"},
       {"tls-crypt"}},
      {"tls-auth keeps the profile's key direction, written once",
       [](ipc::TunnelSpec& s) {
         s.OpenVPN->TLSMode = "auth";
         s.OpenVPN->Extra = {{"key-direction", "0"}};
         s.Secrets["tls_key"] = kStatic;
       },
       {"verb 3\nmanagement", "key-direction 0\n<tls-auth>\n"},
       {"key-direction 1", "key-direction 0\nkey-direction"}},
      {"tls-crypt has no key direction",
       [](ipc::TunnelSpec& s) {
         s.OpenVPN->TLSMode = "crypt";
         s.Secrets["tls_key"] = kStatic;
       },
       {"<tls-crypt>\n"},
       {"key-direction", "tls-auth"}},
      {"a key without a TLS mode is not written",
       [](ipc::TunnelSpec& s) { s.Secrets["tls_key"] = kStatic; },
       {},
       {"Static key", "tls-"}},
      {"tcp transport", [](ipc::TunnelSpec& s) { s.OpenVPN->Proto = "tcp"; }, {"proto tcp-client\n"}, {}},
      {"ciphers become one data-ciphers line",
       [](ipc::TunnelSpec& s) {
         s.OpenVPN->Ciphers = {"AES-256-GCM", "CHACHA20-POLY1305"};
       },
       {"data-ciphers AES-256-GCM:CHACHA20-POLY1305\n"},
       {}},
      {"extras are copied, flags without a value",
       [](ipc::TunnelSpec& s) {
         s.OpenVPN->Extra = {{"remote-cert-tls", "server"}, {"persist-tun", ""}, {"auth", "SHA256"}};
       },
       {"remote-cert-tls server\n", "persist-tun\n", "auth SHA256\n"},
       {}},
      {"extras that take two words keep both",
       [](ipc::TunnelSpec& s) {
         s.OpenVPN->Extra = {{"tls-version-min", "1.2 or-highest"}, {"explicit-exit-notify", ""}};
       },
       {"tls-version-min 1.2 or-highest\n", "explicit-exit-notify\n"},
       {}},
      {"the profile picks the device kind and verbosity, the service the device name",
       [](ipc::TunnelSpec& s) {
         s.OpenVPN->Extra = {{"dev", "tap0"}, {"verb", "4"}, {"client", ""}};
       },
       {"dev work\ndev-type tap\n", "verb 4\n"},
       {"tap0", "verb 3", "client\nclient"}},
      {"a long name gets a short interface",
       [](ipc::TunnelSpec& s) { s.Name = "provider-frankfurt-03"; },
       {"dev provider-f-"},
       {"dev provider-frankfurt"}},
  };
  for (const auto& c : cases) {
    auto spec = openvpn();
    c.change(spec);
    auto files = OpenVPNFiles(spec, kFolder);
    ASSERT_TRUE(files) << c.what << ": " << files.error().message();
    const std::string& conf = (*files)[0].Content;
    for (const auto& p : c.present) EXPECT_NE(conf.find(p), std::string::npos) << c.what << ": missing " << p;
    for (const auto& a : c.absent) EXPECT_EQ(conf.find(a), std::string::npos) << c.what << ": has " << a;
  }
}

TEST(OpenVPNConfig, PasswordGoesToItsOwnFileOnly) {
  auto spec = openvpn();
  spec.OpenVPN->NeedsUserPass = true;
  spec.Username = "alice";
  spec.Secrets = {{"ovpn_ca_cert", kCA}, {"password", "s3cret pass"}};
  auto files = OpenVPNFiles(spec, kFolder);
  ASSERT_TRUE(files) << files.error().message();
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].Name, "openvpn.conf");
  EXPECT_NE((*files)[0].Content.find("\nauth-user-pass /var/lib/telvix/tunnels/work/auth.txt\n"), std::string::npos);
  EXPECT_EQ((*files)[0].Content.find("s3cret"), std::string::npos);
  EXPECT_EQ((*files)[0].Content.find("alice"), std::string::npos);
  EXPECT_EQ((*files)[1], (TunnelFile{"auth.txt", "alice\ns3cret pass\n"}));
}

TEST(OpenVPNConfig, RefusesWhatWouldChangeTheFile) {
  const std::string bareTag = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n</ca>\nup /bin/sh\n";
  struct Case {
    const char* what;
    std::function<void(ipc::TunnelSpec&)> change;
    std::string folder = std::string(kFolder);
  };
  const Case cases[] = {
      {"forbidden directive",
       [](ipc::TunnelSpec& s) {
         s.OpenVPN->Extra = {{"up", "/bin/sh"}};
       }},
      {"directive in another case",
       [](ipc::TunnelSpec& s) {
         s.OpenVPN->Extra = {{"Verb", "3"}};
       }},
      {"line break in a value",
       [](ipc::TunnelSpec& s) {
         s.OpenVPN->Extra = {{"verb", "3\nup /bin/sh"}};
       }},
      {"CR in a value",
       [](ipc::TunnelSpec& s) {
         s.OpenVPN->Extra = {{"auth", "SHA1\rscript-security 3"}};
       }},
      {"verb that is not a level",
       [](ipc::TunnelSpec& s) {
         s.OpenVPN->Extra = {{"verb", "3 extra"}};
       }},
      // OpenVPN splits a line at blanks and reads quotes, backslashes and
      // comments: any of these in a value makes a line it refuses, or one
      // that says something else, when the tunnel starts.
      {"blank inside a value",
       [](ipc::TunnelSpec& s) {
         s.OpenVPN->Extra = {{"auth", "SHA 256"}};
       }},
      {"quote in a value",
       [](ipc::TunnelSpec& s) {
         s.OpenVPN->Extra = {{"auth", "\"SHA256"}};
       }},
      {"comment after a value",
       [](ipc::TunnelSpec& s) {
         s.OpenVPN->Extra = {{"remote-cert-tls", "server # x"}};
       }},
      {"backslash in a value",
       [](ipc::TunnelSpec& s) {
         s.OpenVPN->Extra = {{"resolv-retry", "in\\finite"}};
       }},
      {"value on a flag",
       [](ipc::TunnelSpec& s) {
         s.OpenVPN->Extra = {{"persist-key", "yes"}};
       }},
      {"third word",
       [](ipc::TunnelSpec& s) {
         s.OpenVPN->Extra = {{"tls-version-min", "1.2 or-highest x"}};
       }},
      {"directive without its value",
       [](ipc::TunnelSpec& s) {
         s.OpenVPN->Extra = {{"auth", ""}};
       }},
      {"unknown device kind",
       [](ipc::TunnelSpec& s) {
         s.OpenVPN->Extra = {{"dev", "null"}};
       }},
      {"closing tag inside a certificate", [&](ipc::TunnelSpec& s) { s.Secrets["ovpn_ca_cert"] = bareTag; }},
      {"text around a key", [](ipc::TunnelSpec& s) { s.Secrets["ovpn_client_key"] = "setenv X 1\n" + kKey; }},
      {"tls key that is a certificate",
       [](ipc::TunnelSpec& s) {
         s.OpenVPN->TLSMode = "auth";
         s.Secrets["tls_key"] = kCA;
       }},
      {"tls mode without a key", [](ipc::TunnelSpec& s) { s.OpenVPN->TLSMode = "crypt"; }},
      {"unknown tls mode", [](ipc::TunnelSpec& s) { s.OpenVPN->TLSMode = "v2"; }},
      {"key direction that is neither 0 nor 1",
       [](ipc::TunnelSpec& s) {
         s.OpenVPN->TLSMode = "auth";
         s.OpenVPN->Extra = {{"key-direction", "2"}};
         s.Secrets["tls_key"] = kStatic;
       }},
      {"line break in the user name",
       [](ipc::TunnelSpec& s) {
         s.OpenVPN->NeedsUserPass = true;
         s.Username = "bob\nroot";
         s.Secrets["password"] = "x";
       }},
      {"line break in the password",
       [](ipc::TunnelSpec& s) {
         s.OpenVPN->NeedsUserPass = true;
         s.Username = "bob";
         s.Secrets["password"] = "x\ny";
       }},
      {"password asked for but missing",
       [](ipc::TunnelSpec& s) {
         s.OpenVPN->NeedsUserPass = true;
         s.Username = "bob";
       }},
      {"blank in a remote host",
       [](ipc::TunnelSpec& s) {
         s.OpenVPN->Remotes = {{"a.example 1 udp", 1, "udp"}};
       }},
      {"remote without a port",
       [](ipc::TunnelSpec& s) {
         s.OpenVPN->Remotes = {{"a.example", 0, "udp"}};
       }},
      {"no remotes", [](ipc::TunnelSpec& s) { s.OpenVPN->Remotes.clear(); }},
      {"cipher with a colon", [](ipc::TunnelSpec& s) { s.OpenVPN->Ciphers = {"AES-256-GCM:BF-CBC"}; }},
      {"a WireGuard spec", [](ipc::TunnelSpec& s) { s = wireguard(); }},
      {"relative folder", [](ipc::TunnelSpec&) {}, "tunnels/work"},
      {"folder with a blank", [](ipc::TunnelSpec&) {}, "/var/lib/my tunnels/work"},
  };
  for (const auto& c : cases) {
    auto spec = openvpn();
    c.change(spec);
    EXPECT_FALSE(OpenVPNFiles(spec, c.folder)) << c.what;
  }
}

TEST(OpenVPNConfig, WindowsRuntimeGetsItsOwnAdapterAndSlashedPaths) {
  auto spec = openvpn();
  spec.OpenVPN->NeedsUserPass = true;
  spec.Username = "alice";
  spec.Secrets["password"] = "pw";
  spec.OpenVPN->Extra = {{"dev", "tap"}};
  auto files = OpenVPNFiles(spec, "C:/ProgramData/Telvix/Helper/tunnels/work", OpenVPNDevice::RuntimeAdapter);
  ASSERT_TRUE(files) << files.error().message();
  const std::string& conf = (*files)[0].Content;
  EXPECT_NE(conf.find("\nclient\ndev tap\nproto udp\n"), std::string::npos) << conf;
  EXPECT_EQ(conf.find("dev-type"), std::string::npos);
  EXPECT_NE(conf.find("\nauth-user-pass C:/ProgramData/Telvix/Helper/tunnels/work/auth.txt\n"), std::string::npos);
  // A backslash is an escape to OpenVPN, and a quote or blank would split
  // the line: such folders are refused rather than written.
  for (const char* folder : {"C:\\ProgramData\\work", "C:/Program Files/work", "C:work", "1:/x"}) {
    EXPECT_FALSE(OpenVPNFiles(spec, folder, OpenVPNDevice::RuntimeAdapter)) << folder;
  }
  EXPECT_EQ(conf.find("management"), std::string::npos) << "no port, no management interface";

  // The management interface on 127.0.0.1, its password in a file of the
  // tunnel's own folder; a password that could end the line is refused.
  files = OpenVPNFiles(spec, "C:/ProgramData/Telvix/Helper/tunnels/work", OpenVPNDevice::RuntimeAdapter,
                       {.port = 50123, .password = "a1B2c3"});
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_NE(
      (*files)[0].Content.find("\nmanagement 127.0.0.1 50123 C:/ProgramData/Telvix/Helper/tunnels/work/mgmt.pw\n"),
      std::string::npos)
      << (*files)[0].Content;
  EXPECT_NE(std::find(files->begin(), files->end(), TunnelFile{"mgmt.pw", "a1B2c3\n"}), files->end());
  for (const char* bad : {"", "a b", "x\nmanagement-hold"}) {
    EXPECT_FALSE(OpenVPNFiles(spec, "C:/ProgramData/work", OpenVPNDevice::RuntimeAdapter, {.port = 1, .password = bad}))
        << bad;
  }
}

TEST(WireGuardConfig, WindowsServiceConfigIsTheWholeInterface) {
  auto spec = wireguard();
  spec.WireGuard->DNS = {"10.8.0.1", "dns.example"};
  spec.WireGuard->MTU = 1380;
  spec.Secrets["wg_psk"] = kWGPSK;
  auto conf = WireGuardServiceConfig(spec);
  ASSERT_TRUE(conf) << conf.error().message();
  EXPECT_EQ(*conf, "[Interface]\nPrivateKey = " + kWGKey +
                       "\nAddress = 10.8.0.2/32, fd00::2/128\nDNS = 10.8.0.1, dns.example\nMTU = 1380\n\n[Peer]\n"
                       "PublicKey = " +
                       kWGPeer + "\nPresharedKey = " + kWGPSK +
                       "\nEndpoint = 198.51.100.7:51820\nAllowedIPs = 0.0.0.0/0, ::/0\n");

  auto plain = WireGuardServiceConfig(wireguard());
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->find("DNS"), std::string::npos) << "DNS is left alone unless asked";
  EXPECT_EQ(plain->find("MTU"), std::string::npos) << "the runtime picks its own MTU";

  for (const char* dns : {"10.0.0.1, 10.0.0.2", "a.example\nPostUp = cmd", "x#y", ""}) {
    auto bad = wireguard();
    bad.WireGuard->DNS = {dns};
    EXPECT_FALSE(WireGuardServiceConfig(bad)) << dns;
  }
  auto noKey = wireguard();
  noKey.Secrets.clear();
  EXPECT_FALSE(WireGuardServiceConfig(noKey));
}

TEST(TunnelEndpoints, WrittenAndReadBack) {
  auto o = openvpn();
  EXPECT_EQ(EndpointsText(o), "vpn.example.com 1194 udp\n2001:db8::1 443 tcp\n");
  EXPECT_EQ(ParseEndpointsText(EndpointsText(o)),
            (std::vector<netlock::Endpoint>{{"vpn.example.com", 1194, "udp"}, {"2001:db8::1", 443, "tcp"}}));
  EXPECT_EQ(ParseEndpointsText(EndpointsText(wireguard())),
            (std::vector<netlock::Endpoint>{{"198.51.100.7", 51820, "udp"}}));
  EXPECT_TRUE(ParseEndpointsText("a 70000 udp\n").empty()) << "no port wraps round";
}

TEST(WireGuardConfig, SetconfPartAndWhatTheServiceApplies) {
  auto spec = wireguard();
  spec.WireGuard->Keepalive = 25;
  spec.WireGuard->DNS = {"10.8.0.1"};
  spec.WireGuard->AllowedIPs = {"10.8.0.0/24", "192.0.2.77/24", "2001:db8:1::5/48"};
  spec.WireGuard->Endpoint = {"2001:db8::7", 51000, "udp"};
  spec.Secrets["wg_psk"] = kWGPSK;
  auto plan = WireGuardFiles(spec);
  ASSERT_TRUE(plan) << plan.error().message();
  ASSERT_EQ(plan->Files.size(), 1u);
  EXPECT_EQ(plan->Files[0].Name, "wg.conf");
  EXPECT_EQ(plan->Files[0].Content, "[Interface]\nPrivateKey = " + kWGKey + "\n\n[Peer]\nPublicKey = " + kWGPeer +
                                        "\nPresharedKey = " + kWGPSK +
                                        "\nEndpoint = [2001:db8::7]:51000\n"
                                        "AllowedIPs = 10.8.0.0/24, 192.0.2.77/24, 2001:db8:1::5/48\n"
                                        "PersistentKeepalive = 25\n");
  EXPECT_EQ(plan->Addresses, (std::vector<std::string>{"10.8.0.2/32", "fd00::2/128"}));
  EXPECT_EQ(plan->Routes, (std::vector<std::string>{"10.8.0.0/24", "192.0.2.0/24", "2001:db8:1::/48"}))
      << "routes name networks";
  EXPECT_EQ(plan->MTU, DefaultWireGuardMTU);
  EXPECT_EQ(plan->DNS, (std::vector<std::string>{"10.8.0.1"}));
  EXPECT_EQ(plan->Files[0].Content.find("Address"), std::string::npos) << "wg setconf refuses wg-quick keys";
  EXPECT_EQ(plan->Files[0].Content.find("DNS"), std::string::npos);
}

TEST(WireGuardConfig, DefaultsAndRefusals) {
  auto plain = WireGuardFiles(wireguard());
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Routes, (std::vector<std::string>{"0.0.0.0/0", "::/0"}));
  EXPECT_EQ(plain->Files[0].Content.find("Keepalive"), std::string::npos);
  EXPECT_EQ(plain->Files[0].Content.find("PresharedKey"), std::string::npos);
  EXPECT_NE(plain->Files[0].Content.find("Endpoint = 198.51.100.7:51820\n"), std::string::npos);

  const std::pair<const char*, std::function<void(ipc::TunnelSpec&)>> bad[] = {
      {"private key with a line", [](ipc::TunnelSpec& s) { s.Secrets["wg_private"] = kWGKey + "\nListenPort=1"; }},
      {"no private key", [](ipc::TunnelSpec& s) { s.Secrets.erase("wg_private"); }},
      {"short peer key", [](ipc::TunnelSpec& s) { s.WireGuard->PeerPublicKey = "AAAA"; }},
      {"bad psk", [](ipc::TunnelSpec& s) { s.Secrets["wg_psk"] = "x"; }},
      {"endpoint with a key", [](ipc::TunnelSpec& s) { s.WireGuard->Endpoint.Host = "a.example\nPrivateKey"; }},
      {"endpoint list", [](ipc::TunnelSpec& s) { s.WireGuard->Endpoint.Host = "a.example, b.example"; }},
      {"endpoint zone with a quote", [](ipc::TunnelSpec& s) { s.WireGuard->Endpoint.Host = "fe80::1%eth\"0"; }},
      {"DNS zone with a quote", [](ipc::TunnelSpec& s) { s.WireGuard->DNS = {"fe80::53%'eth0'"}; }},
      {"DNS zone with a blank", [](ipc::TunnelSpec& s) { s.WireGuard->DNS = {"fe80::53%eth 0"}; }},
      {"address with a blank", [](ipc::TunnelSpec& s) { s.WireGuard->Addresses = {"10.0.0.2/32 "}; }},
      {"tcp endpoint", [](ipc::TunnelSpec& s) { s.WireGuard->Endpoint.Proto = "tcp"; }},
      {"address that is no prefix", [](ipc::TunnelSpec& s) { s.WireGuard->Addresses = {"10.0.0.1"}; }},
      {"allowed IP with a comment", [](ipc::TunnelSpec& s) { s.WireGuard->AllowedIPs = {"0.0.0.0/0 # x"}; }},
      {"no addresses", [](ipc::TunnelSpec& s) { s.WireGuard->Addresses.clear(); }},
      {"MTU 575", [](ipc::TunnelSpec& s) { s.WireGuard->MTU = 575; }},
      {"keepalive -1", [](ipc::TunnelSpec& s) { s.WireGuard->Keepalive = -1; }},
      {"an OpenVPN spec", [](ipc::TunnelSpec& s) { s = openvpn(); }},
  };
  for (const auto& [what, change] : bad) {
    auto spec = wireguard();
    change(spec);
    EXPECT_FALSE(WireGuardFiles(spec)) << what;
  }
}

TEST(TunnelInterface, ShortNamesStayLongNamesFitAndDiffer) {
  EXPECT_EQ(vpnrules::tunnelInterface("wg0"), "wg0");
  EXPECT_EQ(vpnrules::tunnelInterface("exactly-15-char"), "exactly-15-char");
  const std::string a = vpnrules::tunnelInterface("provider-frankfurt-01");
  const std::string b = vpnrules::tunnelInterface("provider-frankfurt-02");
  EXPECT_EQ(a.size(), 15u);
  EXPECT_TRUE(a.starts_with("provider-f-"));
  EXPECT_NE(a, b);
  EXPECT_EQ(a, vpnrules::tunnelInterface("provider-frankfurt-01")) << "stable across runs";
}

// A file's content (a key, a password) is wiped when the file goes. A
// content short enough to live inside the object shows it in storage the
// test owns; a longer one would sit in freed memory.
TEST(TunnelFiles, ContentIsWipedWhenAFileGoes) {
  const std::string secret = "bob\nhunter2\n";
  alignas(TunnelFile) unsigned char storage[sizeof(TunnelFile)];
  const std::string_view bytes(reinterpret_cast<const char*>(storage), sizeof storage);
  auto* file = new (storage) TunnelFile{std::string(OpenVPNAuthFile), secret};
  ASSERT_NE(bytes.find(secret), std::string_view::npos) << "the content is not kept inside the object";
  file->~TunnelFile();
  EXPECT_EQ(bytes.find(secret), std::string_view::npos);
}

}  // namespace
}  // namespace helperd
