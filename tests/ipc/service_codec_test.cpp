#include "ipc/service_codec.h"

#include <gtest/gtest.h>

#include "base/time.h"
#include "netlock/json.h"

namespace ipc {
namespace {

// What the client writes, the service reads back field for field.
TEST(ServiceCodec, ReadsEveryRequestTheClientWrites) {
  const Request requests[] = {
      {.Op = "heartbeat"},
      {.Op = "lock",
       .Policy = R"({"endpoints":[{"host":"192.0.2.1","port":1194,"proto":"udp"}],"allowLAN":true,)"
                 R"("allowDNS":false,"strict":true})"},
      {.Op = "status", .Name = "wg0", .Type = "wireguard"},
      {.Op = "tunnel.apply",
       .Tunnel = TunnelSpec{.Name = "wg0",
                            .Type = "wireguard",
                            .WireGuard = WireGuardSpec{.Addresses = {"10.0.0.2/32"},
                                                       .DNS = {"1.1.1.1"},
                                                       .PeerPublicKey = "K",
                                                       .Endpoint = {.Host = "h", .Port = 51820, .Proto = "udp"},
                                                       .AllowedIPs = {"0.0.0.0/0"},
                                                       .Keepalive = 25,
                                                       .MTU = 1400},
                            .Secrets = {{"wg_private", "S\nT"}}}},
      {.Op = "tunnel.apply",
       .Tunnel = TunnelSpec{.Name = "o",
                            .Type = "openvpn",
                            .Username = "u",
                            .OpenVPN = OpenVPNSpec{.Proto = "tcp",
                                                   .Remotes = {{.Host = "a", .Port = 443, .Proto = "tcp"}},
                                                   .NeedsUserPass = true,
                                                   .TLSMode = "auth",
                                                   .Ciphers = {"AES-256-GCM"},
                                                   .Extra = {{"nobind", ""}, {"verb", "3"}}}}},
      {.Op = "cert.import_machine",
       .Cert = MachineCertRequest{.PKCS12 = std::string("\x00\x01\xff", 3), .Passphrase = "p"}},
      {.Op = "cert.remove_machine", .Thumbprint = std::string(40, 'a')},
  };
  for (const auto& want : requests) {
    auto line = EncodeRequest(want);
    ASSERT_TRUE(line);
    SCOPED_TRACE(*line);
    auto got = DecodeRequest(*line);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->V, 1);
    EXPECT_EQ(got->Op, want.Op);
    EXPECT_EQ(got->Name, want.Name);
    EXPECT_EQ(got->Type, want.Type);
    // The policy's members may come in another order; the lock vocabulary
    // reads it either way.
    EXPECT_EQ(got->Policy.empty(), want.Policy.empty());
    if (!want.Policy.empty()) {
      auto a = netlock::DecodePolicy(got->Policy);
      auto b = netlock::DecodePolicy(want.Policy);
      ASSERT_TRUE(a && b);
      EXPECT_EQ(*a, *b);
    }
    EXPECT_EQ(got->Tunnel, want.Tunnel);
    EXPECT_EQ(got->Cert, want.Cert);
    EXPECT_EQ(got->Thumbprint, want.Thumbprint);
  }
}

TEST(ServiceCodec, RefusesWhatNoRequestHolds) {
  const char* bad[] = {
      "",
      "not json",
      "[1]",
      R"({"v":1,"op":"lock"} trailing)",
      R"({"v":1,"op":"lock","extra":1})",
      R"({"v":1,"op":"lock","policy":[1]})",
      R"({"v":1,"op":7})",
      R"({"v":-1,"op":"version"})",
      R"({"v":1,"op":"tunnel.apply","tunnel":{"name":"x","wireguard":{"endpoint":{"host":"h","evil":1}}}})",
      R"({"v":1,"op":"tunnel.apply","tunnel":{"secrets":{"password":1}}})",
      R"({"v":1,"op":"cert.import_machine","cert":{"pkcs12":"***"}})",
  };
  for (const char* line : bad) {
    auto r = DecodeRequest(line);
    EXPECT_FALSE(r) << line;
    if (!r) {
      EXPECT_TRUE(r.error().message().starts_with("malformed request")) << r.error().message();
    }
  }
}

// Two members whose names are equal ignoring case would be read as one
// of them (the reader matches names ignoring case): whichever the service
// took, the request said two things. Refused at any depth.
TEST(ServiceCodec, RefusesDuplicateMembers) {
  struct Case {
    const char* line;
    const char* name;
  } cases[] = {
      {R"({"v":1,"op":"unlock","op":"lock"})", "op"},
      {R"({"v":1,"op":"lock","OP":"unlock"})", "OP"},
      {R"({"v":1,"op":"lock","policy":{"strict":true,"Strict":false}})", "Strict"},
      {R"({"v":1,"op":"lock","policy":{"endpoints":[{"host":"192.0.2.1","HOST":"198.51.100.1"}]}})", "HOST"},
      {R"({"v":1,"op":"tunnel.apply","tunnel":{"name":"a","secrets":{"password":"x","PASSWORD":"y"}}})", "PASSWORD"},
  };
  for (const auto& c : cases) {
    auto r = DecodeRequest(c.line);
    ASSERT_FALSE(r) << c.line;
    EXPECT_EQ(r.error().message(), std::string("malformed request: duplicate member \"") + c.name + "\"");
  }
  // The same name in different objects is no duplicate.
  EXPECT_TRUE(DecodeRequest(R"({"v":1,"op":"lock","policy":{"endpoints":[{"host":"a"},{"host":"b"}]}})"));
}

// Replies the service writes are replies the client accepts unchanged.
TEST(ServiceCodec, WritesRepliesTheClientReads) {
  Response full{.V = 1,
                .OK = true,
                .Version = "1.0.40",
                .State = "up",
                .Endpoints = {{.Host = "192.0.2.1", .Port = 443, .Proto = "tcp"}, {.Host = "h"}},
                .Cert = CertRef{.Store = "LocalMachine\\My",
                                .Thumbprint = "AB",
                                .Subject = "CN=x",
                                .NotAfter = *base::parseRFC3339("2030-01-02T03:04:05Z"),
                                .Owned = true}};
  const Response replies[] = {
      {.V = 1, .OK = true},
      {.V = 1, .OK = false, .Code = "unauthorized", .Message = "no \"quotes\"\nor lines"},
      full,
  };
  for (const auto& want : replies) {
    const std::string line = EncodeResponse(want);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    auto got = DecodeResponse(line);
    ASSERT_TRUE(got) << line;
    EXPECT_EQ(*got, want) << line;
  }
  EXPECT_EQ(EncodeResponse({.V = 1, .OK = true}), R"({"v":1,"ok":true})");
}

}  // namespace
}  // namespace ipc
