#include "helperd/lock.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <thread>

#include "ipc/protocol.h"
#include "support/fake_clock.h"
#include "support/fake_helperd.h"
#include "support/memory_log.h"

using namespace std::chrono_literals;

namespace helperd {
namespace {

using testing::FakeFirewall;
using testing::MemoryLockStore;

netlock::Policy policy(bool strict) {
  return netlock::Policy{.Endpoints = {{.Host = "192.0.2.1", .Port = 51820, .Proto = "udp"}}, .Strict = strict};
}

class LockTest : public ::testing::Test {
 protected:
  ~LockTest() override {
    ctx.cancel();
    if (watch.joinable()) watch.join();
  }

  void startWatch() {
    watch = std::thread([this] { lock.RunHeartbeatWatch(ctx); });
  }

  testsupport::FakeClock clock;
  std::shared_ptr<testsupport::MemoryLog> log = std::make_shared<testsupport::MemoryLog>();
  std::shared_ptr<FakeFirewall> firewall = std::make_shared<FakeFirewall>();
  std::shared_ptr<MemoryLockStore> saved = std::make_shared<MemoryLockStore>();
  LockManager lock{firewall, saved, logging::Logger(log, logging::Level::Debug, &clock), LockOptions{.clock = &clock}};
  base::Context ctx = base::Context::background().withCancel();
  std::thread watch;
};

// Three missed heartbeats (30 s) release a lock that is not strict; each
// heartbeat starts the 30 s again.
TEST_F(LockTest, NonStrictLockEndsWhenHeartbeatsStop) {
  startWatch();
  ASSERT_TRUE(lock.Lock(base::Context::background(), policy(false)));
  ASSERT_TRUE(clock.waitForTimers(1));
  clock.advance(20s);
  lock.Heartbeat();
  clock.advance(10s);  // 30 s since the lock, 10 s since the heartbeat
  ASSERT_TRUE(clock.waitForTimers(1));
  EXPECT_TRUE(lock.Current());
  clock.advance(19s);
  ASSERT_TRUE(clock.waitForTimers(1));
  EXPECT_TRUE(lock.Current()) << "29 s without a heartbeat";
  clock.advance(1s);
  ASSERT_TRUE(log->waitFor("network lock released", 1));
  EXPECT_FALSE(lock.Current());
  EXPECT_FALSE(firewall->inForce);
  EXPECT_FALSE(saved->value);
  EXPECT_EQ(log->count("client heartbeats stopped; releasing the network lock"), 1);
}

TEST_F(LockTest, StrictLockOutlivesHeartbeatsAndShutdown) {
  startWatch();
  ASSERT_TRUE(lock.Lock(base::Context::background(), policy(true)));
  clock.advance(10min);
  EXPECT_EQ(clock.pendingTimers(), 0u) << "nothing to watch, nothing scheduled";
  lock.Shutdown();
  EXPECT_TRUE(firewall->inForce);
  EXPECT_TRUE(saved->value);
}

TEST_F(LockTest, ShutdownReleasesANonStrictLock) {
  ASSERT_TRUE(lock.Lock(base::Context::background(), policy(false)));
  lock.Shutdown();
  EXPECT_FALSE(firewall->inForce);
  EXPECT_FALSE(saved->value);
}

// While unlocked the watch sleeps without any timer.
TEST_F(LockTest, IdleWatchSchedulesNothing) {
  startWatch();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(clock.pendingTimers(), 0u);
  ASSERT_TRUE(lock.Lock(base::Context::background(), policy(false)));
  EXPECT_TRUE(clock.waitForTimers(1));
  ASSERT_TRUE(lock.Unlock());
  // The watch notices at its own pace; it must end up with no timer.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (clock.pendingTimers() != 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST_F(LockTest, RestorePutsTheSavedLockBackAndFailsClosedOnAnUnreadableRecord) {
  LockPlan plan{.Endpoints = {{.Prefix = *base::parseIPPrefix("198.51.100.0/24")}}, .Strict = true};
  saved->value = plan;
  ASSERT_TRUE(lock.Restore());
  ASSERT_EQ(firewall->applied.size(), 1u);
  EXPECT_EQ(firewall->applied[0], plan);

  auto fw = std::make_shared<FakeFirewall>();
  auto broken = std::make_shared<MemoryLockStore>();
  broken->broken = true;
  LockManager other(fw, broken, logging::Logger{}, LockOptions{.clock = &clock});
  ASSERT_TRUE(other.Restore());
  ASSERT_TRUE(fw->inForce);
  EXPECT_TRUE(fw->inForce->Endpoints.empty());
  EXPECT_FALSE(fw->inForce->AllowLAN);
  EXPECT_FALSE(fw->inForce->AllowDNS);
  EXPECT_TRUE(fw->inForce->Strict);

  auto empty = std::make_shared<MemoryLockStore>();
  auto fw2 = std::make_shared<FakeFirewall>();
  LockManager none(fw2, empty, logging::Logger{}, LockOptions{.clock = &clock});
  ASSERT_TRUE(none.Restore());
  EXPECT_TRUE(fw2->applied.empty());
}

TEST_F(LockTest, TamperedRulesAreRestoredOnlyWhileLocked) {
  lock.RulesetChanged();
  EXPECT_TRUE(firewall->applied.empty());
  ASSERT_TRUE(lock.Lock(base::Context::background(), policy(true)));
  lock.RulesetChanged();  // our own change: intact
  EXPECT_EQ(firewall->applied.size(), 1u);
  firewall->intact = false;
  lock.RulesetChanged();
  ASSERT_EQ(firewall->applied.size(), 2u);
  EXPECT_EQ(firewall->applied[1], firewall->applied[0]);
  EXPECT_EQ(log->count("network lock rules were changed by someone else; restored"), 1);
}

// The service's running tunnels pass under their exact names; a change
// rebuilds a lock in force at once, and a name that is gone (or could not
// be a rule) is refused again.
TEST_F(LockTest, ServiceTunnelsPassTheLockUnderTheirOwnNames) {
  ASSERT_TRUE(lock.SetServiceTunnels({"work"}));
  EXPECT_TRUE(firewall->applied.empty()) << "nothing to rebuild while unlocked";
  ASSERT_TRUE(lock.Lock(base::Context::background(), policy(true)));
  EXPECT_EQ(firewall->inForce->TunnelInterfaces, std::vector<std::string>{"work"});

  ASSERT_TRUE(lock.SetServiceTunnels({"work", "home", "bad name", "x*", "work"}));
  ASSERT_EQ(firewall->applied.size(), 2u);
  EXPECT_EQ(firewall->inForce->TunnelInterfaces, (std::vector<std::string>{"home", "work"}));
  EXPECT_EQ(saved->value, firewall->inForce) << "a restart restores the rebuilt rules";
  EXPECT_TRUE(firewall->inForce->Strict) << "everything else of the lock stays";
  ASSERT_EQ(firewall->inForce->Endpoints.size(), 1u);

  ASSERT_TRUE(lock.SetServiceTunnels({"home", "work"}));
  EXPECT_EQ(firewall->applied.size(), 2u) << "the same set changes nothing";
  ASSERT_TRUE(lock.SetServiceTunnels({"home"}));
  EXPECT_EQ(firewall->inForce->TunnelInterfaces, std::vector<std::string>{"home"});

  firewall->failApply = true;
  EXPECT_FALSE(lock.SetServiceTunnels({}));
  EXPECT_EQ(lock.Current()->TunnelInterfaces, std::vector<std::string>{"home"})
      << "the rules in force are what Current says";
}

// A lookup that answers only once the test lets it, so a request can be
// caught while it resolves.
struct GatedLookup {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  netlock::LookupFunc func() {
    return [this](const base::Context& ctx, std::string_view,
                  std::string_view) -> base::Result<std::vector<netlock::IPBytes>> {
      std::unique_lock l(mu);
      ++waiting;
      cv.notify_all();
      while (!open && !ctx.done()) cv.wait_for(l, 5ms);
      if (ctx.done()) return base::fail("lookup cancelled");
      return std::vector<netlock::IPBytes>{{192, 0, 2, 9}};
    };
  }
  void waitForCaller() {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return waiting > 0; });
  }
  void release() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
};

netlock::Policy namedPolicy() {
  return netlock::Policy{.Endpoints = {{.Host = "vpn.example.test", .Port = 1194, .Proto = "udp"}}};
}

// An unlock that comes while a lock still resolves wins: the lock never
// engages afterwards; the same for a later lock request, and for a lock
// whose client went away meanwhile.
TEST_F(LockTest, ALockStillResolvingNeverEngagesAfterALaterRequestOrItsClientLeaving) {
  struct Case {
    const char* name;
    std::function<void(LockManager&, base::Context&)> meanwhile;
    const char* code;
  } cases[] = {
      {"unlock", [](LockManager& lm, base::Context&) { EXPECT_TRUE(lm.Unlock()); }, "superseded"},
      {"later lock",
       [](LockManager& lm, base::Context&) { EXPECT_TRUE(lm.Lock(base::Context::background(), policy(true))); },
       "superseded"},
      {"client gone", [](LockManager&, base::Context& client) { client.cancel(); }, "abandoned"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fw = std::make_shared<FakeFirewall>();
    GatedLookup gate;
    LockManager lm(fw, std::make_shared<MemoryLockStore>(), logging::Logger{},
                   LockOptions{.clock = &clock, .lookup = gate.func()});
    base::Context client = base::Context::background().withCancel();
    std::optional<base::Result<std::string>> got;
    std::thread t([&] { got = lm.Lock(client, namedPolicy()); });
    gate.waitForCaller();
    c.meanwhile(lm, client);
    gate.release();
    t.join();
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(*got);
    const auto* remote = got->error().as<ipc::RemoteError>();
    ASSERT_NE(remote, nullptr);
    EXPECT_EQ(remote->Code, c.code);
    for (const auto& plan : fw->applied) {
      EXPECT_TRUE(plan.Endpoints.empty() || plan.Endpoints[0].Prefix.str() != "192.0.2.9/32")
          << "the abandoned request's rules were applied";
    }
    if (std::string(c.name) == "later lock") {
      ASSERT_TRUE(fw->inForce);
      EXPECT_TRUE(fw->inForce->Strict) << "the later request is what holds";
    } else {
      EXPECT_FALSE(fw->inForce);
    }
  }
}

// With DNS allowed the plan carries the system's resolvers, read at lock
// time and again when the network changes; none found still locks, and
// the reply says so.
TEST_F(LockTest, ResolversAreReadAtLockAndOnNetworkChanges) {
  std::vector<base::IPAddr> servers{*base::parseIPAddr("198.51.100.53")};
  auto fw = std::make_shared<FakeFirewall>();
  LockManager lm(fw, saved, logging::Logger(log, logging::Level::Debug, &clock),
                 LockOptions{.clock = &clock, .resolvers = [&] { return servers; }});
  netlock::Policy p = policy(false);
  p.AllowDNS = true;
  auto r = lm.Lock(base::Context::background(), p);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "");
  EXPECT_EQ(fw->inForce->Resolvers, servers);

  servers = {*base::parseIPAddr("203.0.113.53"), *base::parseIPAddr("2001:db8::53")};
  lm.NetworkChanged();
  EXPECT_EQ(fw->inForce->Resolvers, servers);
  EXPECT_EQ(saved->value->Resolvers, servers);
  const auto refreshes = fw->applied.size();
  lm.NetworkChanged();
  EXPECT_EQ(fw->applied.size(), refreshes + 1) << "the firewall decides whether its rules changed";

  servers.clear();
  r = lm.Lock(base::Context::background(), p);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "no DNS server found; DNS stays blocked while the network lock holds");
  EXPECT_TRUE(fw->inForce);
  EXPECT_EQ(log->count("no DNS server found; DNS stays blocked while the network lock holds"), 1);

  p.AllowDNS = false;
  servers = {*base::parseIPAddr("198.51.100.53")};
  ASSERT_TRUE(lm.Lock(base::Context::background(), p));
  EXPECT_TRUE(fw->inForce->Resolvers.empty()) << "DNS not allowed: no resolver in the rules";
}

TEST_F(LockTest, FailedApplyKeepsThePreviousLock) {
  ASSERT_TRUE(lock.Lock(base::Context::background(), policy(true)));
  firewall->failApply = true;
  auto r = lock.Lock(base::Context::background(), policy(false));
  ASSERT_FALSE(r);
  ASSERT_TRUE(lock.Current());
  EXPECT_TRUE(lock.Current()->Strict);
  EXPECT_TRUE(saved->value->Strict);
}

}  // namespace
}  // namespace helperd
