#include "ipc/protocol.h"

#include <gtest/gtest.h>

namespace ipc {
namespace {

TEST(RequestEncoding, KeysInOrderAndEmptyOnesLeftOut) {
  auto bare = EncodeRequest(Request{.Op = "unlock"});
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, R"({"v":1,"op":"unlock"})");

  TunnelSpec spec{
      .Name = "wg0",
      .Type = "wireguard",
      .WireGuard = WireGuardSpec{.Addresses = {"10.0.0.2/32"},
                                 .PeerPublicKey = "K",
                                 .Endpoint = {.Host = "vpn.example.com", .Port = 51820, .Proto = "udp"},
                                 .AllowedIPs = {"0.0.0.0/0", "::/0"},
                                 .Keepalive = 25},
      .Secrets = {{"wg_psk", "P"}, {"wg_private", "S"}},
  };
  auto full = EncodeRequest(Request{.V = 7,
                                    .Op = "x",
                                    .Name = "n",
                                    .Type = "t",
                                    .Policy = "{ \"strict\" :\n true }",
                                    .Tunnel = spec,
                                    .Cert = MachineCertRequest{.PKCS12 = std::string("\x01\x02\xff", 3)}});
  ASSERT_TRUE(full);
  EXPECT_EQ(*full,
            R"({"v":7,"op":"x","name":"n","type":"t","policy":{"strict":true},)"
            R"("tunnel":{"name":"wg0","type":"wireguard","wireguard":{"addresses":["10.0.0.2/32"],"peerPublicKey":"K",)"
            R"("endpoint":{"host":"vpn.example.com","port":51820,"proto":"udp"},"allowedIPs":["0.0.0.0/0","::/0"],)"
            R"("keepalive":25},"secrets":{"wg_private":"S","wg_psk":"P"}},"cert":{"pkcs12":"AQL/"}})");

  OpenVPNSpec ovpn{.Proto = "tcp",
                   .Remotes = {{.Host = "a", .Port = 443, .Proto = "tcp"}},
                   .NeedsUserPass = true,
                   .TLSMode = "crypt",
                   .Ciphers = {"AES-256-GCM"},
                   .Extra = {{"nobind", ""}, {"verb", "3"}}};
  auto o = EncodeRequest(Request{
      .Op = "tunnel.apply", .Tunnel = TunnelSpec{.Name = "o", .Type = "openvpn", .Username = "u", .OpenVPN = ovpn}});
  ASSERT_TRUE(o);
  EXPECT_EQ(
      *o, R"({"v":1,"op":"tunnel.apply","tunnel":{"name":"o","type":"openvpn","username":"u","openvpn":)"
          R"({"proto":"tcp","remotes":[{"host":"a","port":443,"proto":"tcp"}],"needsUserPass":true,)"
          R"("tlsMode":"crypt","ciphers":["AES-256-GCM"],"extra":[{"name":"nobind"},{"name":"verb","value":"3"}]}}})");
}

TEST(RequestEncoding, ControlCharactersNeverBreakTheLine) {
  auto r = EncodeRequest(Request{.Op = "a\nb\x01<", .Policy = "[\"x\\n\",\r\n 1]"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->find('\n'), std::string::npos);
  EXPECT_EQ(*r, R"({"v":1,"op":"a\nb\u0001\u003c","policy":["x\n",1]})");
}

}  // namespace
}  // namespace ipc
