#include <gtest/gtest.h>

#include "fake_dialer.h"
#include "helper/client.h"
#include "ipc/protocol.h"

namespace {

using helper::Client;
using helpertest::ScriptedDialer;
using ipc::Request;

TEST(RequestEncoding, InvalidPolicyFailsBeforeAnyConnection) {
  auto dialer = ScriptedDialer::answering(R"({"v":1,"ok":true})");
  Client client(dialer);
  auto r = client.Call(base::Context::background(), Request{.Op = "lock", .Policy = "{nope"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("encode helper request: ")) << r.error().message();
  EXPECT_EQ(dialer->dials(), 0);
}

TEST(RequestEncoding, SizeLimitCountsTheLineFeed) {
  auto dialer = ScriptedDialer::answering(R"({"v":1,"ok":true})");
  Client client(dialer);
  const std::string prefix = R"({"v":1,"op":")";
  auto opOfLength = [&](std::size_t total) { return std::string(total - prefix.size() - 2, 'x'); };

  auto fits = client.Call(base::Context::background(), Request{.Op = opOfLength(65535)});
  ASSERT_TRUE(fits) << fits.error().message();
  ASSERT_EQ(dialer->requests().size(), 1u);
  EXPECT_EQ(dialer->requests()[0].size(), 65535u);

  auto tooBig = client.Call(base::Context::background(), Request{.Op = opOfLength(65536)});
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().message(), "helper request exceeds size limit");
  EXPECT_EQ(dialer->dials(), 1);
}

struct DecodeCase {
  const char* name;
  std::string line;
  // Expected outcome: an error text, or empty for success.
  std::string error;
};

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
  const auto* remote = r.error().as<ipc::RemoteError>();
  ASSERT_NE(remote, nullptr);
  EXPECT_EQ(remote->Code, "unauthorized");
  EXPECT_EQ(remote->Message, "no");
  EXPECT_FALSE(base::is(r.error(), helper::ErrHelperUnavailable));
}

TEST(ReplyDecoding, SuccessfulReplyIsReturnedWhole) {
  Client client(ScriptedDialer::answering(
      R"({"v":1,"ok":true,"code":"ignored","version":"2.0","endpoints":[{"host":"h","port":443}]})"));
  auto r = client.Status(base::Context::background());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Version, "2.0");
  EXPECT_EQ(r->Code, "ignored");
  ASSERT_EQ(r->Endpoints.size(), 1u);
  EXPECT_EQ(r->Endpoints[0], (netlock::Endpoint{.Host = "h", .Port = 443}));
}

}  // namespace
