/*
 * Pins down the line protocol between client and helper: the exact JSON of a request, the size
 * limit, which replies are accepted, and how failures become errors for callers. Encoding is
 * compared byte for byte, either directly through encodeRequest or through what a scripted
 * connection received. Decoding runs whole client calls against canned reply lines. The last test
 * feeds finished errors to mapHelperError and checks both the text and which known errors can
 * still be found in the result.
 */
#include "helper/protocol.h"

#include <gtest/gtest.h>

#include "fake_dialer.h"
#include "helper/client.h"
#include "vpnconn/errors.h"

namespace {

using helper::Client;
using helper::Request;
using helpertest::ScriptedDialer;

TEST(RequestEncoding, KeysInOrderAndEmptyOnesLeftOut) {
  // The version is not set here, so the 1 in the output is the default of Request.
  auto bare = helper::encodeRequest(Request{.Op = "unlock"});
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, R"({"v":1,"op":"unlock"})");

  // The secrets are listed with wg_psk first, yet the expected text has wg_private first: keys are
  // written in sorted order, which keeps the output the same for equal input.
  helper::TunnelSpec spec{
      .Name = "wg0",
      .Type = "wireguard",
      .WireGuard = helper::WireGuardSpec{.Addresses = {"10.0.0.2/32"},
                                         .PeerPublicKey = "K",
                                         .Endpoint = {.Host = "vpn.example.com", .Port = 51820, .Proto = "udp"},
                                         .AllowedIPs = {"0.0.0.0/0", "::/0"},
                                         .Keepalive = 25},
      .Secrets = {{"wg_psk", "P"}, {"wg_private", "S"}},
  };
  // Policy is JSON text that is embedded as a value with its spacing removed, not as a quoted
  // string. PKCS12 is raw bytes written as base64: 01 02 ff splits into the six-bit groups 0, 16,
  // 11 and 63, which gives AQL/.
  auto full =
      helper::encodeRequest(Request{.V = 7,
                                    .Op = "x",
                                    .Name = "n",
                                    .Type = "t",
                                    .Policy = "{ \"strict\" :\n true }",
                                    .Tunnel = spec,
                                    .Cert = helper::MachineCertRequest{.PKCS12 = std::string("\x01\x02\xff", 3)}});
  ASSERT_TRUE(full);
  EXPECT_EQ(*full,
            R"({"v":7,"op":"x","name":"n","type":"t","policy":{"strict":true},)"
            R"("tunnel":{"name":"wg0","type":"wireguard","wireguard":{"addresses":["10.0.0.2/32"],"peerPublicKey":"K",)"
            R"("endpoint":{"host":"vpn.example.com","port":51820,"proto":"udp"},"allowedIPs":["0.0.0.0/0","::/0"],)"
            R"("keepalive":25},"secrets":{"wg_private":"S","wg_psk":"P"}},"cert":{"pkcs12":"AQL/"}})");

  // An option without a value, such as nobind, is written with its name alone, while verb keeps
  // its value.
  helper::OpenVPNSpec ovpn{.Proto = "tcp",
                           .Remotes = {{.Host = "a", .Port = 443, .Proto = "tcp"}},
                           .NeedsUserPass = true,
                           .TLSMode = "crypt",
                           .Ciphers = {"AES-256-GCM"},
                           .Extra = {{"nobind", ""}, {"verb", "3"}}};
  auto o = helper::encodeRequest(
      Request{.Op = "tunnel.apply",
              .Tunnel = helper::TunnelSpec{.Name = "o", .Type = "openvpn", .Username = "u", .OpenVPN = ovpn}});
  ASSERT_TRUE(o);
  EXPECT_EQ(
      *o, R"({"v":1,"op":"tunnel.apply","tunnel":{"name":"o","type":"openvpn","username":"u","openvpn":)"
          R"({"proto":"tcp","remotes":[{"host":"a","port":443,"proto":"tcp"}],"needsUserPass":true,)"
          R"("tlsMode":"crypt","ciphers":["AES-256-GCM"],"extra":[{"name":"nobind"},{"name":"verb","value":"3"}]}}})");
}

TEST(RequestEncoding, ControlCharactersNeverBreakTheLine) {
  // A raw line feed would end the request early, since one line is one request. In Op it is
  // escaped; in Policy the CR and LF between elements are dropped as spacing, while the escaped
  // one inside the string stays.
  auto r = helper::encodeRequest(Request{.Op = "a\nb\x01<", .Policy = "[\"x\\n\",\r\n 1]"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->find('\n'), std::string::npos);
  EXPECT_EQ(*r, R"({"v":1,"op":"a\nb\u0001\u003c","policy":["x\n",1]})");
}

TEST(RequestEncoding, InvalidPolicyFailsBeforeAnyConnection) {
  auto dialer = ScriptedDialer::answering(R"({"v":1,"ok":true})");
  Client client(dialer);
  auto r = client.Call(base::Context::background(), Request{.Op = "lock", .Policy = "{nope"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("encode helper request: ")) << r.error().message();
  // Encoding happens before dialing, so a bad policy costs no connection.
  EXPECT_EQ(dialer->dials(), 0);
}

TEST(RequestEncoding, SizeLimitCountsTheLineFeed) {
  auto dialer = ScriptedDialer::answering(R"({"v":1,"ok":true})");
  Client client(dialer);
  const std::string prefix = R"({"v":1,"op":")";
  // Subtracts the 13 characters of the prefix and the two that close the string and the object.
  // For a total of 65535 this leaves an Op of 65520 characters.
  auto opOfLength = [&](std::size_t total) { return std::string(total - prefix.size() - 2, 'x'); };

  // 65535 characters plus the line feed make 65536, the largest line accepted; one character more
  // is refused.
  auto fits = client.Call(base::Context::background(), Request{.Op = opOfLength(65535)});
  ASSERT_TRUE(fits) << fits.error().message();
  ASSERT_EQ(dialer->requests().size(), 1u);
  // The dialer strips the line feed from recorded requests, so the size seen here is one less than
  // what was sent.
  EXPECT_EQ(dialer->requests()[0].size(), 65535u);

  auto tooBig = client.Call(base::Context::background(), Request{.Op = opOfLength(65536)});
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().message(), "helper request exceeds size limit");
  // The count stays at the one dial of the first call, so the oversized request was refused before
  // connecting.
  EXPECT_EQ(dialer->dials(), 1);
}

struct DecodeCase {
  const char* name;
  // Given without a line feed, because the dialer appends it; the EmptyLine case therefore sends a
  // line feed only.
  std::string line;
  // Expected outcome: an error text, or empty for success.
  std::string error;
};

// Each case passes through a full client call, so reading the line, decoding it and checking
// version and outcome are covered together.
class ReplyDecoding : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(ReplyDecoding, Outcome) {
  const auto& c = GetParam();
  Client client(ScriptedDialer::answering(c.line));
  auto r = client.Call(base::Context::background(), Request{.Op = "status"});
  if (c.error.empty()) {
    EXPECT_TRUE(r) << r.error().message();
    return;
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), c.error);
}

// Unknown keys are refused at the top level and inside endpoints and cert, while key case, null
// members and bytes after the first value are tolerated. The version is tested before ok, so
// version 2 with ok true still fails, and a missing version counts as a mismatch. A failure
// without a code becomes backend_failed with a default message; a code without a message stands
// alone.
INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyDecoding,
    ::testing::Values(
        DecodeCase{"Plain", R"({"v":1,"ok":true})", ""},
        DecodeCase{
            "EveryKey",
            R"({"v":1,"ok":true,"code":"","message":"","version":"1.2","state":"up",)"
            R"("endpoints":[{"host":"h","port":1,"proto":"udp"}],)"
            R"("cert":{"store":"LocalMachine\\My","thumbprint":"AB","subject":"CN=x","notAfter":"2030-01-02T03:04:05Z","owned":true}})",
            ""},
        DecodeCase{"KeysIgnoreCase", R"({"V":1,"OK":true})", ""},
        DecodeCase{"NullMembers", R"({"v":1,"ok":true,"endpoints":null,"cert":null})", ""},
        DecodeCase{"BytesAfterTheValueIgnored", R"({"v":1,"ok":true} trailing {garbage)", ""},
        DecodeCase{"ExtraTopLevelKey", R"({"v":1,"ok":true,"error":"x"})", "invalid helper response"},
        DecodeCase{"ExtraEndpointKey", R"({"v":1,"ok":true,"endpoints":[{"host":"h","weight":1}]})",
                   "invalid helper response"},
        DecodeCase{"ExtraCertKey", R"({"v":1,"ok":true,"cert":{"store":"s","issuer":"x"}})", "invalid helper response"},
        DecodeCase{"WrongType", R"({"v":1,"ok":"yes"})", "invalid helper response"},
        DecodeCase{"FractionalVersion", R"({"v":1.5,"ok":true})", "invalid helper response"},
        DecodeCase{"BadTime", R"({"v":1,"ok":true,"cert":{"notAfter":"tomorrow"}})", "invalid helper response"},
        DecodeCase{"NotAnObject", R"([1])", "invalid helper response"},
        DecodeCase{"Malformed", R"({"v":1,)", "invalid helper response"},
        DecodeCase{"EmptyLine", "", "invalid helper response"},
        DecodeCase{"NoVersion", R"({"ok":true})", "version: protocol version mismatch"},
        DecodeCase{"VersionTestedBeforeOK", R"({"v":2,"ok":true})", "version: protocol version mismatch"},
        DecodeCase{"FailureWithoutCode", R"({"v":1,"ok":false})", "backend_failed: operation failed"},
        DecodeCase{"FailureWithCode", R"({"v":1,"ok":false,"code":"busy","message":"try later"})", "busy: try later"},
        DecodeCase{"FailureCodeOnly", R"({"v":1,"ok":false,"code":"busy"})", "busy"}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST(ReplyDecoding, RemoteErrorsAreTyped) {
  Client client(ScriptedDialer::answering(R"({"v":1,"ok":false,"code":"unauthorized","message":"no"})"));
  auto r = client.Call(base::Context::background(), Request{.Op = "lock"});
  ASSERT_FALSE(r);
  const auto* remote = r.error().as<helper::RemoteError>();
  ASSERT_NE(remote, nullptr);
  EXPECT_EQ(remote->Code, "unauthorized");
  EXPECT_EQ(remote->Message, "no");
  // A refusal by the helper must stay distinct from a helper that could not be reached, since
  // callers map the two differently.
  EXPECT_FALSE(base::is(r.error(), helper::ErrHelperUnavailable));
}

TEST(ReplyDecoding, SuccessfulReplyIsReturnedWhole) {
  // A code in a successful reply does not turn it into an error; it is handed over with the other
  // members.
  Client client(ScriptedDialer::answering(
      R"({"v":1,"ok":true,"code":"ignored","version":"2.0","endpoints":[{"host":"h","port":443}]})"));
  auto r = client.Status(base::Context::background());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Version, "2.0");
  EXPECT_EQ(r->Code, "ignored");
  ASSERT_EQ(r->Endpoints.size(), 1u);
  EXPECT_EQ(r->Endpoints[0], (netlock::Endpoint{.Host = "h", .Port = 443}));
}

TEST(MapHelperError, Table) {
  // Built by hand in the form of a failed dial: the text repeats the base message, and the base
  // error stays reachable as the cause.
  const base::Error unreachable =
      base::Error::wrapping(helper::ErrHelperUnavailable.message() + ": open x: gone", helper::ErrHelperUnavailable);
  const base::Error other("something else");
  // The Unauthorized input is wrapped once more, so the remote error has to be found through the
  // chain. For version and unauthorized the helper's own message is replaced by a fixed text,
  // while unsupported keeps it.
  struct Case {
    const char* name;
    base::Error in;
    std::string text;
    const base::Error* wraps;  // nullptr: returned unchanged
  } cases[] = {
      {"Unreachable", unreachable, "Telvix helper is required but unavailable: Telvix helper unavailable: open x: gone",
       &vpnconn::ErrHelperRequired},
      {"Version", helper::RemoteError{"version", "protocol version mismatch"}.error(),
       "Telvix helper is required but unavailable: helper version mismatch; update the helper",
       &vpnconn::ErrHelperRequired},
      {"Unsupported", helper::RemoteError{"unsupported", "no WireGuard"}.error(),
       "VPN type is not supported on this operating system: no WireGuard", &vpnconn::ErrUnsupported},
      {"Unauthorized", base::wrap("lock", helper::RemoteError{"unauthorized", "x"}.error()),
       "Telvix helper is required but unavailable: this user is not allowed to use the helper",
       &vpnconn::ErrHelperRequired},
      {"OtherCode", helper::RemoteError{"busy", "later"}.error(), "busy: later", nullptr},
      {"NotRemote", other, "something else", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Error out = helper::mapHelperError(c.in);
    EXPECT_EQ(out.message(), c.text);
    if (c.wraps != nullptr) {
      EXPECT_TRUE(base::is(out, *c.wraps));
      // The mapped error replaces the old chain instead of wrapping it, so neither the transport
      // error nor the remote error can be found in it any more.
      EXPECT_FALSE(base::is(out, helper::ErrHelperUnavailable));
      EXPECT_EQ(out.as<helper::RemoteError>(), nullptr);
    } else {
      // Errors outside the table must come back as the same error, not merely with equal text.
      EXPECT_TRUE(out.sameAs(c.in));
    }
  }
}

}  // namespace
