#include "helper/startup.h"

#include <gtest/gtest.h>

#include <thread>

#include "config/config.h"
#include "fake_dialer.h"
#include "support/fake_clock.h"

namespace {

using namespace std::chrono_literals;

TEST(DefaultEndpoint, PerPlatform) {
#if defined(_WIN32)
  EXPECT_EQ(helper::DefaultEndpoint(), "\\\\.\\pipe\\Telvix.Helper");
#else
  EXPECT_EQ(helper::DefaultEndpoint(), "/run/telvix/helper.sock");
#endif
  EXPECT_NE(helper::NewDefaultClient(), nullptr);
}

TEST(Heartbeat, EveryTenSecondsUntilTheContextEnds) {
  testsupport::FakeClock clock;
  auto dialer = helpertest::ScriptedDialer::answering(R"({"v":1,"ok":false,"code":"x"})");
  helper::Client client(dialer);
  const auto ctx = base::Context::background().withCancel();
  std::thread loop([&] { helper::RunHeartbeat(ctx, client, clock); });

  ASSERT_TRUE(clock.waitForTimers(1));
  EXPECT_EQ(dialer->dials(), 0) << "nothing before the first interval";
  clock.advance(9s);
  EXPECT_EQ(dialer->dials(), 0);
  for (int i = 1; i <= 3; ++i) {
    clock.advance(1s);
    // Failed heartbeats are ignored and the loop goes on.
    ASSERT_TRUE(clock.waitForTimers(1));
    clock.advance(9s);
  }
  EXPECT_EQ(dialer->dials(), 3);
  for (const auto& r : dialer->requests()) EXPECT_EQ(r, R"({"v":1,"op":"heartbeat"})");
  ctx.cancel();
  loop.join();
}

TEST(LockPolicyProvider, ReadsTheConfigurationAtEveryCall) {
  config::Config cfg;
  cfg.NetLockEnabled = false;
  cfg.NetLockAllow = {"10.0.0.1:443/tcp"};
  auto provider = helper::LockPolicyProvider(cfg);
  EXPECT_FALSE(provider());

  cfg.NetLockEnabled = true;
  cfg.NetLockAllowDNS = true;
  cfg.NetLockStrict = true;
  auto p = provider();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Endpoints, (std::vector<netlock::Endpoint>{{"10.0.0.1", 443, "tcp"}}));
  EXPECT_FALSE(p->AllowLAN);
  EXPECT_TRUE(p->AllowDNS);
  EXPECT_TRUE(p->Strict);

  cfg.NetLockAllow = {"not a host!"};
  cfg.NetLockAllowLAN = true;
  p = provider();
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->Endpoints.empty()) << "an allow list that does not parse gives no endpoints";
  EXPECT_TRUE(p->AllowLAN);
}

}  // namespace
