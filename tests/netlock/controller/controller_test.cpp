#include "netlock/controller/controller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "support/fake_clock.h"
#include "support/memory_log.h"

namespace {

using namespace std::chrono_literals;
using netlock::Endpoint;
using netlock::Policy;
using netlock::ProfileState;

// Records every request attempt. While `fail` is set a request reaches the
// helper and fails (a refusal, or a reply that never came); while `missing`
// is set it fails before anything is sent, like a helper that is not
// installed.
// With `hang`, a request waits for its context to end and then fails like a
// helper that never answered.
class FakeLocker final : public netlock::Locker {
 public:
  bool fail = false;
  bool missing = false;
  bool hang = false;

  base::Result<void> Lock(const base::Context& ctx, const Policy& p) override { return record(ctx, "lock", p); }
  base::Result<void> Unlock(const base::Context& ctx) override { return record(ctx, "unlock", {}); }
  bool RequestSent(const base::Error& err) const override { return !err.sameAs(notReached()); }

  std::vector<std::string> calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }
  std::vector<Policy> policies() const {
    std::lock_guard l(mu_);
    return policies_;
  }
  void clear() {
    std::lock_guard l(mu_);
    calls_.clear();
    policies_.clear();
  }

 private:
  static const base::Error& notReached() {
    static const base::Error e("helper unavailable: open pipe: not found");
    return e;
  }
  base::Result<void> record(const base::Context& ctx, const std::string& op, const Policy& p) {
    {
      std::lock_guard l(mu_);
      calls_.push_back(op);
      if (op == "lock") policies_.push_back(p);
    }
    if (missing) return base::fail(notReached());
    if (hang) {
      ctx.wait();
      return base::fail("helper unavailable: response unavailable");
    }
    if (fail) return base::fail("helper unavailable: response unavailable");
    return base::ok();
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<Policy> policies_;
};

const Endpoint kAllow{"10.9.9.9", 0, ""};
const Endpoint kServerA{"a.example", 1194, "udp"};
const Endpoint kServerB{"b.example", 51820, "udp"};

struct Fixture {
  std::shared_ptr<FakeLocker> locker = std::make_shared<FakeLocker>();
  std::shared_ptr<testsupport::MemoryLog> log = std::make_shared<testsupport::MemoryLog>();
  bool enabled = true;
  std::shared_ptr<netlock::Controller> c = netlock::NewController(
      locker,
      [this]() -> std::optional<Policy> {
        if (!enabled) return std::nullopt;
        return Policy{.Endpoints = {kAllow}, .AllowLAN = true};
      },
      testsupport::memoryLogger(log));
  const base::Context ctx = base::Context::background();

  void down(const std::string& profile = "a", std::vector<Endpoint> eps = {}) {
    c->Observe(ctx, ProfileState{.Profile = profile, .Endpoints = std::move(eps)});
  }
  void up(const std::string& profile = "a", std::vector<Endpoint> eps = {kServerA}) {
    c->Observe(ctx, ProfileState{.Profile = profile, .Connected = true, .Endpoints = std::move(eps)});
  }
  void stop(const std::string& profile = "a") { c->Observe(ctx, ProfileState{.Profile = profile, .Stopped = true}); }
};

// Unavailable: the lock request reached the helper and failed; Unreachable:
// it never got that far.
enum class Start { Unlocked, Locked, Suppressed, Unavailable, Unreachable, UnavailableSuppressed };
enum class Event { Connected, AllDown, LastStopped, UnlockNow };

void reach(Fixture& f, Start s) {
  switch (s) {
    case Start::Unlocked:
      f.up();
      break;
    case Start::Locked:
      f.down();
      break;
    case Start::Suppressed:
      f.down();
      ASSERT_TRUE(f.c->UnlockNow(f.ctx));
      break;
    case Start::Unavailable:
      f.locker->fail = true;
      f.down();
      f.locker->fail = false;
      break;
    case Start::Unreachable:
      f.locker->missing = true;
      f.down();
      f.locker->missing = false;
      break;
    case Start::UnavailableSuppressed:
      f.down();
      f.locker->fail = true;
      ASSERT_FALSE(f.c->UnlockNow(f.ctx));
      f.locker->fail = false;
      break;
  }
  f.locker->clear();
}

TEST(ControllerTransitions, Table) {
  struct Case {
    const char* name;
    Start from;
    Event event;
    bool lockEnabled;
    bool requestFails;
    std::vector<std::string> requests;
    std::string to;
  } cases[] = {
      {"LockedConnected", Start::Locked, Event::Connected, true, false, {"unlock"}, "unlocked"},
      {"LockedConnectedFails", Start::Locked, Event::Connected, true, true, {"unlock"}, "unavailable"},
      {"SuppressedConnected", Start::Suppressed, Event::Connected, true, false, {"unlock"}, "unlocked"},
      {"UnlockedConnected", Start::Unlocked, Event::Connected, true, false, {}, "unlocked"},
      // A lock request that reached the helper and failed may still have
      // taken effect, so a connected report releases it; one that never
      // reached the helper has nothing to release.
      {"UnavailableConnected", Start::Unavailable, Event::Connected, true, false, {"unlock"}, "unlocked"},
      {"UnavailableConnectedFails", Start::Unavailable, Event::Connected, true, true, {"unlock"}, "unavailable"},
      {"UnreachableConnected", Start::Unreachable, Event::Connected, true, false, {}, "unlocked"},
      {"SuppressedDown", Start::Suppressed, Event::AllDown, true, false, {}, "suppressed"},
      {"UnavailableSuppressedDown", Start::UnavailableSuppressed, Event::AllDown, true, false, {}, "suppressed"},
      {"LockedDown", Start::Locked, Event::AllDown, true, false, {}, "locked"},
      {"UnlockedDown", Start::Unlocked, Event::AllDown, true, false, {"lock"}, "locked"},
      {"UnlockedDownFails", Start::Unlocked, Event::AllDown, true, true, {"lock"}, "unavailable"},
      {"UnavailableDown", Start::Unavailable, Event::AllDown, true, false, {"lock"}, "locked"},
      {"UnavailableDownFails", Start::Unavailable, Event::AllDown, true, true, {"lock"}, "unavailable"},
      {"UnlockedDownDisabled", Start::Unlocked, Event::AllDown, false, false, {}, "unlocked"},
      {"UnavailableDownDisabled", Start::Unavailable, Event::AllDown, false, false, {}, "unavailable"},
      {"LockedStopped", Start::Locked, Event::LastStopped, true, false, {"unlock"}, "unlocked"},
      {"LockedStoppedFails", Start::Locked, Event::LastStopped, true, true, {"unlock"}, "unavailable"},
      {"UnlockedStopped", Start::Unlocked, Event::LastStopped, true, false, {}, "unlocked"},
      {"SuppressedStopped", Start::Suppressed, Event::LastStopped, true, false, {}, "unlocked"},
      {"UnavailableStopped", Start::Unavailable, Event::LastStopped, true, false, {"unlock"}, "unlocked"},
      {"UnreachableStopped", Start::Unreachable, Event::LastStopped, true, false, {}, "unlocked"},
      {"UnreachableDown", Start::Unreachable, Event::AllDown, true, false, {"lock"}, "locked"},
      {"UnlockNowLocked", Start::Locked, Event::UnlockNow, true, false, {"unlock"}, "suppressed"},
      {"UnlockNowUnlocked", Start::Unlocked, Event::UnlockNow, true, false, {"unlock"}, "suppressed"},
      {"UnlockNowFails", Start::Locked, Event::UnlockNow, true, true, {"unlock"}, "unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    reach(f, c.from);
    f.enabled = c.lockEnabled;
    f.locker->fail = c.requestFails;
    switch (c.event) {
      case Event::Connected:
        f.up();
        break;
      case Event::AllDown:
        f.down();
        break;
      case Event::LastStopped:
        f.stop();
        break;
      case Event::UnlockNow:
        (void)f.c->UnlockNow(f.ctx);
        break;
    }
    EXPECT_EQ(f.locker->calls(), c.requests);
    EXPECT_EQ(f.c->State(), c.to);
  }
}

// Whether a release is sent from "unavailable" depends on whether an
// earlier lock request may have taken effect, so these cases run a whole
// history against a helper that answers, fails after receiving the request,
// or cannot be reached at all.
TEST(ControllerLockMayBeInForce, Histories) {
  enum class Helper { Answers, Fails, Missing };
  struct Step {
    Event event;
    Helper helper;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> requests;
    std::string to;
  } cases[] = {
      {"NoHelperInstalledSendsNoRelease",
       {{Event::AllDown, Helper::Missing},
        {Event::Connected, Helper::Missing},
        {Event::Connected, Helper::Missing},
        {Event::AllDown, Helper::Missing},
        {Event::Connected, Helper::Missing},
        {Event::LastStopped, Helper::Missing}},
       {"lock", "lock"},
       "unlocked"},
      {"LockSentButUnansweredIsReleasedOnConnect",
       {{Event::AllDown, Helper::Fails}, {Event::Connected, Helper::Answers}},
       {"lock", "unlock"},
       "unlocked"},
      {"LockSentButUnansweredIsReleasedAtStop",
       {{Event::AllDown, Helper::Fails}, {Event::LastStopped, Helper::Answers}},
       {"lock", "unlock"},
       "unlocked"},
      {"FailedReleaseIsRetried",
       {{Event::AllDown, Helper::Answers},
        {Event::Connected, Helper::Fails},
        {Event::Connected, Helper::Answers},
        {Event::Connected, Helper::Answers}},
       {"lock", "unlock", "unlock"},
       "unlocked"},
      {"SuccessfulReleaseClearsIt",
       {{Event::AllDown, Helper::Answers},
        {Event::Connected, Helper::Answers},
        {Event::AllDown, Helper::Missing},
        {Event::Connected, Helper::Missing},
        {Event::LastStopped, Helper::Missing}},
       {"lock", "unlock", "lock"},
       "unlocked"},
      {"ManualReleaseClearsIt",
       {{Event::AllDown, Helper::Fails}, {Event::UnlockNow, Helper::Answers}, {Event::LastStopped, Helper::Answers}},
       {"lock", "unlock"},
       "unlocked"},
      // The manual release failed, so the lock may still hold when
      // monitoring stops.
      {"FailedManualReleaseIsRetriedAtStop",
       {{Event::AllDown, Helper::Answers},
        {Event::UnlockNow, Helper::Fails},
        {Event::AllDown, Helper::Answers},
        {Event::LastStopped, Helper::Answers}},
       {"lock", "unlock", "unlock"},
       "unlocked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    for (const auto& step : c.steps) {
      f.locker->fail = step.helper == Helper::Fails;
      f.locker->missing = step.helper == Helper::Missing;
      switch (step.event) {
        case Event::Connected:
          f.up();
          break;
        case Event::AllDown:
          f.down();
          break;
        case Event::LastStopped:
          f.stop();
          break;
        case Event::UnlockNow:
          (void)f.c->UnlockNow(f.ctx);
          break;
      }
    }
    EXPECT_EQ(f.locker->calls(), c.requests);
    EXPECT_EQ(f.c->State(), c.to);
  }
}

// The servers come first (the helper looks names up in this order), the
// allow list after; the watched profiles' tunnel devices go along, the last
// one each profile reported when its latest report names none.
TEST(Controller, LockCarriesEveryProfilesServersAndDevicesThenTheAllowList) {
  Fixture f;
  f.c->Observe(f.ctx, ProfileState{.Profile = "a", .Connected = true, .Endpoints = {kServerA}, .Device = "tun0"});
  f.c->Observe(
      f.ctx,
      ProfileState{.Profile = "b", .Connected = true, .Endpoints = {kServerB, kServerA}, .Device = "x\" accept"});
  // "a" drops and reports no endpoints: its cached list is used.
  f.down("a");
  EXPECT_TRUE(f.locker->calls().empty()) << "b is still connected";
  f.down("b", {kServerB});
  ASSERT_EQ(f.locker->policies().size(), 1u);
  const Policy p = f.locker->policies()[0];
  EXPECT_EQ(p.Endpoints, (std::vector<Endpoint>{kServerA, kServerB, kAllow}));
  EXPECT_EQ(p.Devices, std::vector<std::string>{"tun0"}) << "a name that is no device is not sent";
  EXPECT_TRUE(p.AllowLAN);
  EXPECT_EQ(f.log->count("network lock engaged (all VPN profiles disconnected)"), 1);

  // A stopped profile no longer counts, but its cache survives.
  f.stop("b");
  EXPECT_EQ(f.c->State(), "locked");
  f.stop("a");
  EXPECT_EQ(f.c->State(), "unlocked");
  EXPECT_EQ(f.log->count("network lock released (monitoring stopped)"), 1);
}

TEST(Controller, UnreachableHelperIsRetriedAtEveryReport) {
  Fixture f;
  f.locker->fail = true;
  f.down();
  f.down();
  EXPECT_EQ(f.locker->calls(), (std::vector<std::string>{"lock", "lock"}));
  EXPECT_EQ(f.log->count("failed to engage network lock"), 2);
  EXPECT_NE(f.log->text().find("\"error\":\"helper unavailable"), std::string::npos);
  f.locker->fail = false;
  f.down();
  EXPECT_EQ(f.c->State(), "locked");
}

TEST(Controller, SuppressionLastsUntilAConnection) {
  Fixture f;
  f.down();
  ASSERT_TRUE(f.c->UnlockNow(f.ctx));
  EXPECT_EQ(f.log->count("network lock released manually (suppressed until next VPN connection)"), 1);
  f.down();
  f.down();
  EXPECT_EQ(f.locker->calls(), (std::vector<std::string>{"lock", "unlock"}));
  f.up();
  EXPECT_EQ(f.c->State(), "unlocked");
  f.down();
  EXPECT_EQ(f.c->State(), "locked");
  EXPECT_EQ(f.locker->calls(), (std::vector<std::string>{"lock", "unlock", "unlock", "lock"}));
}

TEST(Controller, NoLockerCountsAsSuccess) {
  auto c = netlock::NewController(nullptr, [] { return std::optional<Policy>(Policy{}); });
  c->Observe(base::Context::background(), ProfileState{.Profile = "a"});
  EXPECT_EQ(c->State(), "locked");
  EXPECT_TRUE(c->UnlockNow(base::Context::background()));
  EXPECT_EQ(c->State(), "suppressed");
}

// Lock requests wait for the helper to resolve the allow list, possibly
// just after DNS went away, and UnlockNow is the release at exit, which must
// not be cut short; the releases on reports keep the short bound.
TEST(ControllerRequestBounds, AHelperThatNeverAnswersHoldsTheControllerOnlyForTheBound) {
  struct Case {
    const char* name;
    Start from;
    Event event;
    base::Duration bound;
  } cases[] = {
      {"Lock", Start::Unlocked, Event::AllDown, 20s},
      {"ReleaseOnConnect", Start::Locked, Event::Connected, 5s},
      {"ReleaseAtStop", Start::Locked, Event::LastStopped, 5s},
      {"UnlockNow", Start::Locked, Event::UnlockNow, 20s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::FakeClock clock;
    Fixture f;
    f.c = netlock::NewController(
        f.locker, [] { return std::optional<Policy>(Policy{}); }, {}, netlock::ControllerOptions{.clock = &clock});
    reach(f, c.from);
    f.locker->hang = true;
    // The stop report and UnlockNow pass contexts that never end.
    std::thread request([&] {
      switch (c.event) {
        case Event::Connected:
          f.up();
          break;
        case Event::AllDown:
          f.down();
          break;
        case Event::LastStopped:
          f.stop();
          break;
        case Event::UnlockNow:
          (void)f.c->UnlockNow(f.ctx);
          break;
      }
    });
    ASSERT_TRUE(clock.waitForTimers(1));
    // The main window reads the state on its user-interface thread: the
    // request in flight must not hold it up. (Run apart, so that a State()
    // that waits fails the test instead of hanging it.)
    auto state = std::async(std::launch::async, [&] { return f.c->State(); });
    if (state.wait_for(2s) != std::future_status::ready) {
      clock.advance(c.bound);
      request.join();
      FAIL() << "State() waited for the helper request";
    }
    EXPECT_EQ(state.get(), c.from == Start::Locked ? "locked" : "unlocked");
    clock.advance(c.bound - 1s);
    EXPECT_EQ(clock.pendingTimers(), 1u) << "still waiting within the bound";
    clock.advance(1s);
    request.join();
    EXPECT_EQ(f.c->State(), "unavailable");
  }
}

TEST(ControllerRequestBounds, AreOptions) {
  testsupport::FakeClock clock;
  auto locker = std::make_shared<FakeLocker>();
  locker->hang = true;
  auto c = netlock::NewController(
      locker, [] { return std::optional<Policy>(Policy{}); }, {},
      netlock::ControllerOptions{.clock = &clock, .requestTimeout = 1s, .lockRequestTimeout = 2s});
  const auto never = base::Context::background();

  std::thread lock([&] { c->Observe(never, ProfileState{.Profile = "a"}); });
  ASSERT_TRUE(clock.waitForTimers(1));
  clock.advance(1s);
  EXPECT_EQ(clock.pendingTimers(), 1u);
  clock.advance(1s);
  lock.join();

  std::thread release([&] { c->Observe(never, ProfileState{.Profile = "a", .Connected = true}); });
  ASSERT_TRUE(clock.waitForTimers(1));
  clock.advance(1s);
  release.join();
  EXPECT_EQ(locker->calls(), (std::vector<std::string>{"lock", "unlock"}));
  EXPECT_EQ(c->State(), "unavailable");
}

}  // namespace
