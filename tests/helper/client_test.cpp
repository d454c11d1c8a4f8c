#include "helper/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "fake_dialer.h"
#include "helper/install.h"
#include "netlock/controller/controller.h"
#include "support/fake_helper_server.h"

namespace {

using namespace std::chrono_literals;
using helper::Client;
using ipc::Request;
using testsupport::FakeHelperServer;
using testsupport::HelperReply;

// A client that dials `server` and trusts it as if it were the privileged
// helper (the test runs as an ordinary user).
Client clientFor(const FakeHelperServer& server) {
  auto me = helper::CurrentUserPrincipal();
  EXPECT_TRUE(me);
  return Client(helper::NewPlatformDialer(server.endpoint(), me.value_or("")));
}

HelperReply ok(const std::string& extra = "") {
  return FakeHelperServer::line(R"({"v":1,"ok":true)" + extra + "}");
}

TEST(ClientTransport, RoundTripOverTheRealEndpoint) {
  FakeHelperServer server([](const std::string& req) {
    if (req.find(R"("op":"version")") != std::string::npos) return ok(R"(,"version":"1.0.40")");
    return ok();
  });
  Client client = clientFor(server);
  const auto ctx = base::Context::background();

  auto v = client.Version(ctx);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(*v, "1.0.40");
  ASSERT_TRUE(client.Lock(ctx, netlock::Policy{.Endpoints = {{.Host = "10.0.0.1", .Port = 443}}, .AllowDNS = true}));
  ASSERT_TRUE(client.Unlock(ctx));
  ASSERT_TRUE(client.Heartbeat(ctx));

  EXPECT_EQ(
      server.requests(),
      (std::vector<std::string>{
          R"({"v":1,"op":"version"})",
          R"({"v":1,"op":"lock","policy":{"endpoints":[{"host":"10.0.0.1","port":443}],"allowLAN":false,"allowDNS":true,"strict":false}})",
          R"({"v":1,"op":"unlock"})",
          R"({"v":1,"op":"heartbeat"})",
      }));
  EXPECT_EQ(server.connections(), 4) << "one connection per request";
}

TEST(ClientTransport, ReplyFailures) {
  struct Case {
    const char* name;
    HelperReply reply;
    std::string error;
    bool unavailable;
  } cases[] = {
      {"ObjectWithoutLineFeed", HelperReply{R"({"v":1,"ok":true})"}, "Telvix helper unavailable: response unavailable",
       true},
      {"NothingAtAll", HelperReply{""}, "Telvix helper unavailable: response unavailable", true},
      {"OversizedLine", HelperReply{std::string(70000, ' ') + "\n"}, "helper response exceeds size limit", false},
      {"ExactlyTheBufferWithoutLineFeed", HelperReply{std::string(65536, ' ')}, "helper response exceeds size limit",
       false},
      {"BlankLine", HelperReply{"\n"}, "invalid helper response", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHelperServer server([&](const std::string&) { return c.reply; });
    auto r = clientFor(server).Call(base::Context::background(), Request{.Op = "heartbeat"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(base::is(r.error(), helper::ErrHelperUnavailable), c.unavailable);
  }
}

TEST(ClientTransport, LongestReplyLineIsAccepted) {
  const std::string head = R"({"v":1,"ok":true,"version":")";
  const std::string tail = "\"}\n";
  const std::string version(65536 - head.size() - tail.size(), 'x');
  FakeHelperServer server([&](const std::string&) { return HelperReply{head + version + tail}; });
  auto r = clientFor(server).Version(base::Context::background());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->size(), version.size());
}

TEST(ClientTransport, ContextEndClosesAHangingCall) {
  FakeHelperServer server([](const std::string&) { return HelperReply{"", true}; });
  Client client = clientFor(server);
  const auto ctx = base::Context::background().withTimeout(200ms);
  const auto start = std::chrono::steady_clock::now();
  auto r = client.Heartbeat(ctx);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Telvix helper unavailable: response unavailable");
  EXPECT_TRUE(base::is(r.error(), helper::ErrHelperUnavailable));
  EXPECT_LT(took, 5s);
}

TEST(ClientTransport, MissingHelperFailsAtOnce) {
  std::string path;
  {
    FakeHelperServer gone([](const std::string&) { return ok(); });
    path = gone.endpoint();
  }
  Client client(helper::NewPlatformDialer(path, helper::CurrentUserPrincipal().value_or("")));
  auto r = client.Heartbeat(base::Context::background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is(r.error(), helper::ErrHelperUnavailable));
  EXPECT_TRUE(r.error().message().starts_with("Telvix helper unavailable: open " + path + ": ")) << r.error().message();
}

// The server, made with the effective user "nobody" when the test runs as
// root (the privileged account itself): its socket file and its
// credentials are then nobody's.
std::unique_ptr<FakeHelperServer> unprivilegedServer(FakeHelperServer::Handler handler) {
#if !defined(_WIN32)
  if (::geteuid() == 0) {
    EXPECT_EQ(::seteuid(65534), 0);
    auto server = std::make_unique<FakeHelperServer>(std::move(handler));
    EXPECT_EQ(::seteuid(0), 0);
    return server;
  }
#endif
  return std::make_unique<FakeHelperServer>(std::move(handler));
}

TEST(ClientTransport, ServerOfAnotherAccountIsRefused) {
  auto server = unprivilegedServer([](const std::string&) { return ok(); });
#if defined(_WIN32)
  // Every Wine process is an elevated administrator, which the default
  // expectation accepts (the helper run from an elevated console): the
  // helper is expected as another account here.
  Client client(helper::NewPlatformDialer(server->endpoint(), "S-1-5-21-1-2-3-1001"));
#else
  // The default expectation: the helper runs as the privileged account,
  // which the test's own server does not.
  Client client(helper::NewPlatformDialer(server->endpoint()));
#endif
  auto r = client.Call(base::Context::background(), Request{.Op = "tunnel.apply"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is(r.error(), helper::ErrHelperUnavailable));
  EXPECT_TRUE(server->requests().empty()) << "nothing may be sent to an untrusted server";
}

TEST(ClientTransport, SimultaneousCallsEachGetTheirOwnReply) {
  FakeHelperServer server([](const std::string& req) {
    const auto at = req.find(R"("name":")");
    return ok(R"(,"version":")" + req.substr(at + 8, req.find('"', at + 8) - at - 8) + "\"");
  });
  Client client = clientFor(server);
  std::mutex mu;
  std::vector<std::string> failures;  // each failed call and what it got
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const std::string name = std::to_string(t) + "-" + std::to_string(i);
        auto r = client.Call(base::Context::background(), Request{.Op = "status", .Name = name});
        if (r && r->Version == name) continue;
        std::lock_guard lock(mu);
        failures.push_back(name + ": " + (r ? "reply for \"" + r->Version + "\"" : r.error().message()));
      }
    });
  }
  for (auto& th : threads) th.join();
  std::string all;
  for (const auto& f : failures) all += "\n  " + f;
  EXPECT_TRUE(failures.empty()) << failures.size() << " of 80 calls failed:" << all;
}

TEST(ClientWriter, WriteFailureCountsOnlyWhenTheContextEnded) {
  struct Case {
    const char* name;
    bool writeMakesNoProgress;  // instead of failing outright
    bool cancelBeforeReply;
    std::string error;  // empty: success
  } cases[] = {
      {"FailedWriteLiveContext", false, false, ""},
      {"FailedWriteEndedContext", false, true, "Telvix helper unavailable: request write failed"},
      {"ShortWriteEndedContext", true, true, "Telvix helper unavailable: request write failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ctx = base::Context::background().withCancel();
    auto dialer = std::make_shared<helpertest::ScriptedDialer>();
    dialer->make = [&] {
      auto conn = std::make_shared<helpertest::ScriptedConn>();
      conn->reply = R"({"v":1,"ok":true})"
                    "\n";
      conn->serveAfterClose = true;
      conn->onWrite = [&c](std::size_t) -> base::Result<std::size_t> {
        if (c.writeMakesNoProgress) return std::size_t{0};
        return base::fail("broken pipe");
      };
      // The reply is served after the writer reported; the context may end
      // just before it.
      conn->beforeReply = [&c, ctx] {
        std::this_thread::sleep_for(20ms);
        if (c.cancelBeforeReply) ctx.cancel();
      };
      return conn;
    };
    auto r = Client(dialer).Call(ctx, Request{.Op = "heartbeat"});
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// A call costs no thread: the small request line is written by the caller.
TEST(ClientWriter, RequestIsWrittenOnTheCallersThread) {
  auto dialer = std::make_shared<helpertest::ScriptedDialer>();
  std::thread::id writer;
  dialer->make = [&] {
    auto conn = std::make_shared<helpertest::ScriptedConn>();
    conn->reply = R"({"v":1,"ok":true})"
                  "\n";
    conn->onWrite = [&writer](std::size_t len) -> base::Result<std::size_t> {
      writer = std::this_thread::get_id();
      return len;
    };
    return conn;
  };
  auto r = Client(dialer).Call(base::Context::background(), Request{.Op = "heartbeat"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(writer, std::this_thread::get_id());
}

TEST(ClientWriter, NoClientOrDialerIsTheSentinelItself) {
  auto r = Client(nullptr).Call(base::Context::background(), Request{.Op = "heartbeat"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().sameAs(helper::ErrHelperUnavailable));
}

TEST(ClientWriter, DialErrorIsTextOnly) {
  auto dialer = std::make_shared<helpertest::ScriptedDialer>();
  dialer->dialError = base::ErrDeadlineExceeded;
  auto r = Client(dialer).Call(base::Context::background(), Request{.Op = "heartbeat"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Telvix helper unavailable: context deadline exceeded");
  EXPECT_TRUE(base::is(r.error(), helper::ErrHelperUnavailable));
  EXPECT_FALSE(base::is(r.error(), base::ErrDeadlineExceeded));
}

// The lock controller releases a failed lock only when the request may have
// reached the helper, so the client must tell the two kinds of failure apart.
TEST(ClientLocker, RequestSentOnlyOnceTheHelperWasReached) {
  struct Case {
    const char* name;
    std::shared_ptr<helpertest::ScriptedDialer> dialer;  // nullptr: no dialer at all
    std::string requestName;
    bool sent;
  } cases[] = {
      {"NoDialer", nullptr, "", false},
      {"DialFails",
       [] {
         auto d = std::make_shared<helpertest::ScriptedDialer>();
         d->dialError = base::Error("open /run/telvix/helper.sock: No such file or directory");
         return d;
       }(),
       "", false},
      {"RequestTooLarge", helpertest::ScriptedDialer::answering(R"({"v":1,"ok":true})"), std::string(70000, 'n'),
       false},
      {"NoReply", helpertest::ScriptedDialer::answering(""), "", true},
      {"Refused", helpertest::ScriptedDialer::answering(R"({"v":1,"ok":false,"code":"backend_failed"})"), "", true},
      {"InvalidReply", helpertest::ScriptedDialer::answering(R"({"v":1,"ok":true,"error":"x"})"), "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(c.dialer);
    auto r = client.Call(base::Context::background(), Request{.Op = "lock", .Name = c.requestName});
    ASSERT_FALSE(r);
    EXPECT_EQ(client.RequestSent(r.error()), c.sent);
  }
}

TEST(ClientLocker, NoHelperInstalledGetsNoReleaseAtConnectedChecks) {
  auto dialer = std::make_shared<helpertest::ScriptedDialer>();
  dialer->dialError = base::Error("open /run/telvix/helper.sock: No such file or directory");
  auto controller = netlock::NewController(std::make_shared<Client>(dialer),
                                           [] { return std::optional<netlock::Policy>(netlock::Policy{}); });
  const auto ctx = base::Context::background();
  controller->Observe(ctx, netlock::ProfileState{.Profile = "a"});
  EXPECT_EQ(controller->State(), "unavailable");
  for (int i = 0; i < 3; ++i) controller->Observe(ctx, netlock::ProfileState{.Profile = "a", .Connected = true});
  controller->Observe(ctx, netlock::ProfileState{.Profile = "a", .Stopped = true});
  EXPECT_EQ(dialer->dials(), 1) << "only the lock attempt dials";
  EXPECT_EQ(controller->State(), "unlocked");
}

}  // namespace
