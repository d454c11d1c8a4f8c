#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "base/win.h"
#include "helper/client.h"
#include "helper/dialer.h"
#include "helper/install.h"
#include "helper/win_token.h"
#include "support/fake_helper_server.h"

namespace {

using namespace std::chrono_literals;
using testsupport::FakeHelperServer;
using testsupport::HelperReply;

helper::Client trusting(const FakeHelperServer& server) {
  return helper::Client(
      std::make_shared<helper::WindowsPipeDialer>(server.endpoint(), helper::CurrentUserPrincipal().value_or("")));
}

TEST(WindowsPipeDialer, MissingPipeGivesTheSystemText) {
  const std::string path = R"(\\.\pipe\telvix-test-missing-pipe)";
  auto r = helper::Client(std::make_shared<helper::WindowsPipeDialer>(path)).Heartbeat(base::Context::background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Telvix helper unavailable: open " + path + ": " + base::win::errorText(2));
}

TEST(WindowsPipeDialer, BusyPipeIsRetriedUntilTheDeadline) {
  FakeHelperServer server([](const std::string&) { return HelperReply{"", true}; }, {.maxInstances = 1});
  helper::Client client = trusting(server);
  // The only instance is held by a call that never gets an answer.
  const auto holder = base::Context::background().withCancel();
  std::thread first([&] { (void)client.Heartbeat(holder); });
  for (int i = 0; i < 500 && server.requests().empty(); ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(server.requests().size(), 1u);

  const auto start = std::chrono::steady_clock::now();
  auto r = client.Heartbeat(base::Context::background().withTimeout(150ms));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is(r.error(), helper::ErrHelperUnavailable));
  EXPECT_EQ(r.error().message(), "Telvix helper unavailable: context deadline exceeded");
  EXPECT_GE(took, 140ms);
  holder.cancel();
  first.join();
}

TEST(WindowsPipeDialer, MessageModeServerIsReadAsAStream) {
  FakeHelperServer server(
      [](const std::string&) { return FakeHelperServer::line(R"({"v":1,"ok":true,"version":"m"})"); },
      {.messageMode = true});
  auto v = trusting(server).Version(base::Context::background());
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(*v, "m");
}

// By default the server must be LocalSystem (the service) or an elevated
// administrator (the helper run from an elevated console), which every Wine
// process is; a named account must be exactly that account.
TEST(WindowsPipeDialer, OnlyThePrivilegedOrTheNamedServerIsTrusted) {
  FakeHelperServer server([](const std::string&) { return FakeHelperServer::line(R"({"v":1,"ok":true})"); });
  auto byDefault = helper::Client(std::make_shared<helper::WindowsPipeDialer>(server.endpoint()))
                       .Call(base::Context::background(), ipc::Request{.Op = "tunnel.apply"});
  std::cout << "current user: " << helper::CurrentUserPrincipal().value_or("?") << "\n"
            << "default dial: " << (byDefault ? std::string("accepted") : byDefault.error().message()) << "\n";
  EXPECT_TRUE(byDefault) << "an elevated administrator serves as the helper";

  const std::string other = "S-1-5-21-1-2-3-1001";
  auto r = helper::Client(std::make_shared<helper::WindowsPipeDialer>(server.endpoint(), other))
               .Call(base::Context::background(), ipc::Request{.Op = "tunnel.apply"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is(r.error(), helper::ErrHelperUnavailable));
  EXPECT_NE(r.error().message().find("not as " + other), std::string::npos) << r.error().message();
  EXPECT_EQ(server.requests().size(), 1u) << "only the trusted dial reached the server";
}

}  // namespace
