/*
 * Covers what the application sets up around the helper: the default endpoint, the periodic
 * heartbeat and the provider of the lock policy. The heartbeat runs on its own thread against a
 * fake clock, so each test waits for the loop's timer before moving time, and cancels the context
 * before joining. The policy test swaps configuration snapshots beneath one provider.
 */
#include "helper/startup.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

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
  // The reply is a failure on purpose, to show that errors do not stop the loop.
  auto dialer = helpertest::ScriptedDialer::answering(R"({"v":1,"ok":false,"code":"x"})");
  helper::Client client(dialer);
  const auto ctx = base::Context::background().withCancel();
  std::thread loop([&] { helper::RunHeartbeat(ctx, client, clock); });

  // Time may move only once the loop is waiting on its timer; otherwise the advance could come too
  // early to trigger it.
  ASSERT_TRUE(clock.waitForTimers(1));
  EXPECT_EQ(dialer->dials(), 0) << "nothing before the first interval";
  clock.advance(9s);
  EXPECT_EQ(dialer->dials(), 0);
  // Each pass completes one period, waits for the loop to settle and goes nine seconds on. Calls
  // fall at 10, 20 and 30 seconds, and the test ends at 39, just short of a fourth.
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

// The ticks keep a fixed schedule: a slow call neither pushes the next one
// back nor is followed by a burst of calls for the ticks it overran.
TEST(Heartbeat, KeepsAFixedSchedule) {
  // A call started at 10s that takes 25s ends at 35s; the ticks at 20s and 30s are dropped and the
  // next is at 40s. When the clock is set back an hour, the schedule restarts from the new time,
  // ten seconds after the call ended.
  struct Case {
    const char* name;
    base::Duration firstCallTakes;  // on the test clock; negative: the clock was set back meanwhile
    base::Duration secondCallAt;    // from the start of the loop
  } cases[] = {
      {"QuickCall", 0s, 20s},
      {"SlowCall", 3s, 20s},
      {"CallLongerThanThePeriod", 25s, 40s},
      {"ClockSetBackDuringTheCall", -1h, -1h + 20s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::FakeClock clock;
    const base::WallTime start = clock.now();
    std::mutex mu;
    std::vector<base::Duration> callsAt;
    auto dialer = std::make_shared<helpertest::ScriptedDialer>();
    dialer->make = [&] {
      auto conn = std::make_shared<helpertest::ScriptedConn>();
      conn->reply = R"({"v":1,"ok":true})"
                    "\n";
      std::lock_guard lock(mu);
      callsAt.push_back(clock.now() - start);
      // Only the first call moves the clock, from inside the read, so to the loop the time passes
      // during the call.
      if (callsAt.size() == 1) conn->beforeReply = [&] { clock.advance(c.firstCallTakes); };
      return conn;
    };
    helper::Client client(dialer);
    const auto ctx = base::Context::background().withCancel();
    std::thread loop([&] { helper::RunHeartbeat(ctx, client, clock); });

    ASSERT_TRUE(clock.waitForTimers(1));
    clock.advance(10s);
    ASSERT_TRUE(clock.waitForTimers(1)) << "the first call is over and the loop waits again";
    EXPECT_EQ(dialer->dials(), 1) << "no catch-up calls";
    const base::Duration now = clock.now() - start;
    // Stops one second short of the expected tick: for SlowCall now is 13s, so 6s lead to 19s.
    clock.advance(c.secondCallAt - now - 1s);
    EXPECT_EQ(dialer->dials(), 1) << "not before its tick";
    clock.advance(1s);
    ASSERT_TRUE(clock.waitForTimers(1));
    ctx.cancel();
    loop.join();
    std::lock_guard lock(mu);
    EXPECT_EQ(callsAt, (std::vector<base::Duration>{10s, c.secondCallAt}));
  }
}

// Each call reads the snapshot current at that moment; a snapshot a caller
// took stays as it was.
TEST(LockPolicyProvider, ReadsTheCurrentSnapshotAtEveryCall) {
  config::Config cfg;
  cfg.NetLockEnabled = false;
  cfg.NetLockAllow = {"10.0.0.1:443/tcp"};
  config::Snapshot current = config::Share(cfg);
  auto provider = helper::LockPolicyProvider([&] { return current; });
  EXPECT_FALSE(provider());

  const config::Snapshot disabled = current;
  cfg.NetLockEnabled = true;
  cfg.NetLockAllowDNS = true;
  cfg.NetLockStrict = true;
  current = config::Share(cfg);
  auto p = provider();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Endpoints, (std::vector<netlock::Endpoint>{{"10.0.0.1", 443, "tcp"}}));
  EXPECT_FALSE(p->AllowLAN);
  EXPECT_TRUE(p->AllowDNS);
  EXPECT_TRUE(p->Strict);
  EXPECT_FALSE(disabled->NetLockEnabled) << "a replacement leaves older snapshots alone";

  cfg.NetLockAllow = {"not a host!"};
  cfg.NetLockAllowLAN = true;
  current = config::Share(cfg);
  p = provider();
  ASSERT_TRUE(p);
  // The policy itself is still delivered, with its flags, so a bad list does not switch the lock
  // off.
  EXPECT_TRUE(p->Endpoints.empty()) << "an allow list that does not parse gives no endpoints";
  EXPECT_TRUE(p->AllowLAN);

  current = nullptr;
  // A missing snapshot and a missing getter both mean no policy.
  EXPECT_FALSE(provider());
  EXPECT_FALSE(helper::LockPolicyProvider(nullptr)());
}

}  // namespace
