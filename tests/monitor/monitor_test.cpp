#include "monitor/monitor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "monitor/events/source.h"
#include "support/fake_clock.h"
#include "support/memory_log.h"

using namespace std::chrono_literals;

namespace {

// What the fake driver answers; shared with the test.
struct DriverScript {
  std::mutex mu;
  bool connected = false;
  std::string details = "not connected to Office";
  std::optional<base::Error> err;
  std::vector<netlock::Endpoint> endpoints;
  std::string device;              // the tunnel device the driver names
  std::vector<std::string> kinds;  // the kind of every status call
  int endpointCalls = 0;
  // Runs inside every status call, without the lock (a gate, a counter).
  std::function<void()> during;

  void set(bool up) {
    std::lock_guard lock(mu);
    connected = up;
  }
};

class ScriptedDriver final : public monitor::Driver {
 public:
  ScriptedDriver(std::shared_ptr<DriverScript> s, monitor::Kind kind) : s_(std::move(s)), kind_(std::move(kind)) {}
  base::Result<std::vector<netlock::Endpoint>> Endpoints(const base::Context&, const config::Config&,
                                                         const std::string&) override {
    std::lock_guard lock(s_->mu);
    ++s_->endpointCalls;
    return s_->endpoints;
  }
  monitor::StatusResult Status(const base::Context&, const config::Config&, const std::string&) override {
    if (s_->during) s_->during();
    std::lock_guard lock(s_->mu);
    s_->kinds.push_back(kind_);
    return {s_->connected, s_->details, s_->err, s_->device};
  }

 private:
  std::shared_ptr<DriverScript> s_;
  monitor::Kind kind_;
};

// Records connects; fails or succeeds as told, optionally waiting for a gate.
class FakeConnector {
 public:
  explicit FakeConnector(const base::Clock* clock) : clock_(clock) {}

  base::Result<void> Connect(const base::Context&, const vpnconn::Connection& c, const vpnconn::Secrets& s) {
    std::unique_lock lock(mu);
    times.push_back(clock_->steadyNow());
    names.push_back(c.Name);
    secrets.push_back(s);
    cv.notify_all();
    cv.wait(lock, [&] { return !gated; });
    if (onConnect) onConnect();
    if (fail) return base::fail("dial failed");
    return base::ok();
  }
  monitor::Connector connector() {
    return [this](const base::Context& ctx, const vpnconn::Connection& c, const vpnconn::Secrets& s) {
      return Connect(ctx, c, s);
    };
  }
  std::size_t calls() {
    std::lock_guard lock(mu);
    return times.size();
  }
  bool waitForCalls(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return times.size() >= n; });
  }
  void open() {
    std::lock_guard lock(mu);
    gated = false;
    cv.notify_all();
  }
  void close() {
    std::lock_guard lock(mu);
    gated = true;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<base::SteadyTime> times;
  std::vector<std::string> names;
  std::vector<vpnconn::Secrets> secrets;
  bool fail = true;
  bool gated = false;
  std::function<void()> onConnect;

 private:
  const base::Clock* clock_;
};

class RecordingObserver final : public monitor::Observer {
 public:
  bool WantsEndpoints() const override { return wants.load(); }
  void Observe(const base::Context&, const netlock::ProfileState& st) override {
    std::lock_guard lock(mu);
    states.push_back(st);
  }
  std::vector<netlock::ProfileState> all() {
    std::lock_guard lock(mu);
    return states;
  }
  std::mutex mu;
  std::vector<netlock::ProfileState> states;
  std::atomic<bool> wants{true};
};

class MonitorTest : public ::testing::Test {
 protected:
  MonitorTest() : prov(std::make_shared<FakeConnector>(&clock)) {
    cfg.VPNEntryName = "Office";
    cfg.CheckInterval = 1s;
    cfg.RetryInterval = 10s;
    cfg.RetryMax = 10;
  }

  std::shared_ptr<monitor::Monitor> make(std::vector<monitor::Option> extra = {}) {
    std::vector<monitor::Option> opts = {
        monitor::WithConnector(prov->connector()), monitor::WithClock(&clock),
        monitor::WithDriverFactory([s = script](const monitor::Kind& k, const monitor::DriverDeps&) {
          return std::make_unique<ScriptedDriver>(s, k);
        }),
        monitor::WithPasswordLookup([this](std::string_view e, std::string_view u) -> base::Result<std::string> {
          lookups.push_back(std::string(e) + "|" + std::string(u));
          if (legacyPassword.empty()) return base::fail("secret not found in keyring");
          return legacyPassword;
        })};
    for (auto& o : extra) opts.push_back(std::move(o));
    monitors.push_back(monitor::New(cfg, testsupport::memoryLogger(log), opts));
    return monitors.back();
  }

  // Starts the loop and takes the first (immediate) status.
  void start(const std::shared_ptr<monitor::Monitor>& m) {
    done = m->StartAsync(ctx, ch);
    ASSERT_TRUE(next());
  }

  // The next published status (real-time bounded).
  std::optional<monitor::Status> next() { return ch->receive(base::Context::background().withTimeout(10s)); }

  // True when the loop is back waiting on the clock with nothing more
  // published: no check ran beyond the ones already taken.
  bool quiet() { return clock.waitForTimers(1) && ch->size() == 0; }

  // Waits until the loop is idle again: the last check has finished (the
  // loop waits on the clock) and any attempt it started has run.
  void settle() {
    // The loop's own wait for its next check; an attempt's 90 s limit is
    // another timer and says nothing about the loop.
    const base::Duration period =
        cfg.CheckInterval.count() > 0 ? std::clamp<base::Duration>(cfg.CheckInterval, 1s, 24h) : 5s;
    EXPECT_TRUE(clock.waitForTimerWithin(period));
    const int started = log->count("reconnect attempt");
    EXPECT_TRUE(prov->waitForCalls(static_cast<std::size_t>(started)));
    if (prov->fail && !prov->gated) {
      EXPECT_TRUE(log->waitFor("reconnect attempt failed", started));
    }
  }

  // Advances one check interval and takes the status of that check.
  std::optional<monitor::Status> step() {
    settle();
    clock.advance(cfg.CheckInterval);
    return next();
  }

  // Waits until no attempt runs; attempt threads use this fixture's clock.
  static void idle(const std::shared_ptr<monitor::Monitor>& m) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (m->Reconnecting() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  }

  void TearDown() override {
    ctx.cancel();
    if (done) done->waitFor(10s);
    prov->open();
    for (const auto& m : monitors) {
      m->Stop();
      idle(m);
    }
  }

  testsupport::FakeClock clock;
  config::Config cfg;
  std::shared_ptr<DriverScript> script = std::make_shared<DriverScript>();
  std::shared_ptr<FakeConnector> prov;
  std::shared_ptr<testsupport::MemoryLog> log = std::make_shared<testsupport::MemoryLog>();
  std::shared_ptr<monitor::StatusChannel> ch = std::make_shared<monitor::StatusChannel>(8);
  base::Context ctx = base::Context::background().withCancel();
  std::optional<base::Event> done;
  std::vector<std::string> lookups;
  std::string legacyPassword;
  std::vector<std::shared_ptr<monitor::Monitor>> monitors;
};

TEST(ParseProfileTest, Table) {
  struct Case {
    const char* in;
    const char* kind;
    const char* name;
  } cases[] = {
      {"OpenVPN: home", "openvpn", "home"},  {"  WireGuard:wg0 ", "wireguard", "wg0"},
      {"wireguard:", "ras", "wireguard:"},   {"openvpn:   ", "ras", "openvpn:"},
      {" Office ", "ras", "Office"},         {"", "ras", ""},
      {"open vpn: x", "ras", "open vpn: x"},
  };
  for (const auto& c : cases) {
    auto [kind, name] = monitor::ParseProfile(c.in);
    EXPECT_EQ(kind, c.kind) << c.in;
    EXPECT_EQ(name, c.name) << c.in;
  }
}

TEST_F(MonitorTest, FirstCheckIsImmediateThenEveryInterval) {
  script->set(true);
  script->details = "connected to Office";
  auto m = make();
  done = m->StartAsync(ctx, ch);
  auto first = next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Profile, "Office");
  EXPECT_TRUE(first->Connected);
  EXPECT_EQ(first->Details, "connected to Office");
  EXPECT_EQ(ch->size(), 0u) << "no second check before the interval";
  ASSERT_TRUE(step());
  ASSERT_TRUE(step());
  EXPECT_EQ(prov->calls(), 0u);
}

TEST_F(MonitorTest, BackoffDoublesWithJitterUpToCap) {
  cfg.RetryMax = 7;
  auto m = make();
  start(m);
  ASSERT_TRUE(prov->waitForCalls(1)) << "the first disconnected check attempts at once";
  for (int i = 0; i < 1300 && prov->calls() < 7; ++i) ASSERT_TRUE(step());
  settle();
  ASSERT_EQ(prov->calls(), 7u);
  // Each spacing is the previous one doubled (capped at 300 s), then moved
  // by up to 20 %; checks every second add up to one second.
  double prevLow = 10, prevHigh = 10;
  for (std::size_t i = 1; i < prov->times.size(); ++i) {
    const double gap = std::chrono::duration<double>(prov->times[i] - prov->times[i - 1]).count();
    EXPECT_GE(gap, 0.8 * std::min(300.0, 2 * prevLow)) << "attempt " << i + 1;
    EXPECT_LE(gap, 1.2 * std::min(300.0, 2 * prevHigh) + 1) << "attempt " << i + 1;
    prevLow = gap - 1;
    prevHigh = gap;
  }
  EXPECT_GE(std::chrono::duration<double>(prov->times[6] - prov->times[5]).count(), 240) << "capped near 300 s";
  // The limit is reached: later checks make no attempt.
  for (int i = 0; i < 400; ++i) ASSERT_TRUE(step());
  EXPECT_EQ(prov->calls(), 7u);
  // A connected check resets the outage; the next drop attempts at once.
  script->set(true);
  ASSERT_TRUE(step());
  settle();
  EXPECT_EQ(log->count("connection restored; resetting retry state"), 1);
  script->set(false);
  ASSERT_TRUE(step());
  EXPECT_TRUE(prov->waitForCalls(8));
}

TEST_F(MonitorTest, DefaultsForNonPositiveRetrySettings) {
  struct Case {
    base::Duration interval;
    std::int64_t max;
    double firstGap;  // seconds between the first two attempts
    std::size_t limit;
  } cases[] = {{0s, 0, 20, 3}, {1s, -1, 5, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.firstGap);
    cfg.RetryInterval = c.interval;
    cfg.RetryMax = c.max;
    prov = std::make_shared<FakeConnector>(&clock);
    log = std::make_shared<testsupport::MemoryLog>();
    auto m = make();
    auto runCtx = base::Context::background().withCancel();
    auto runDone = m->StartAsync(runCtx, ch);
    ASSERT_TRUE(next());
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(step());
    settle();
    EXPECT_EQ(prov->calls(), c.limit);
    const double gap = std::chrono::duration<double>(prov->times[1] - prov->times[0]).count();
    EXPECT_GE(gap, c.firstGap * 0.8);
    EXPECT_LE(gap, c.firstGap * 1.2 + 1);
    runCtx.cancel();
    ASSERT_TRUE(runDone.waitFor(10s));
    while (ch->tryReceive()) {
    }
  }
}

TEST_F(MonitorTest, SuccessfulAttemptTriggersImmediateCheck) {
  prov->fail = false;
  prov->onConnect = [s = script] {
    std::lock_guard lock(s->mu);
    s->connected = true;
    s->details = "connected to Office";
  };
  auto m = make();
  start(m);
  // No clock movement: the extra check comes from the successful attempt.
  auto st = next();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Connected);
  EXPECT_EQ(log->count("reconnect attempt succeeded"), 1);
}

TEST_F(MonitorTest, AlertOnlyNeverReconnects) {
  cfg.AlertOnly = true;
  auto m = make();
  start(m);
  for (int i = 0; i < 30; ++i) ASSERT_FALSE(step()->Connected);
  EXPECT_EQ(prov->calls(), 0u);
  EXPECT_GE(log->count("alert-only mode; skipping automatic reconnect"), 30);
}

TEST_F(MonitorTest, ManualAndAutomaticAttemptsExcludeEachOther) {
  prov->close();
  auto m = make();
  start(m);
  ASSERT_TRUE(prov->waitForCalls(1));
  auto manual = m->ReconnectNow();
  EXPECT_FALSE(manual.ok);
  EXPECT_EQ(manual.output, "a reconnect attempt is already in progress");
  EXPECT_FALSE(manual.error);
  prov->open();
  ASSERT_TRUE(log->waitFor("reconnect attempt failed", 1));
  idle(m);

  // While a manual attempt runs, a due automatic one is skipped.
  prov->close();
  std::thread manualThread([&] { m->ReconnectNow(); });
  ASSERT_TRUE(prov->waitForCalls(2));
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(step());
  EXPECT_EQ(prov->calls(), 2u);
  prov->open();
  manualThread.join();
}

// An automatic attempt belongs to the run that started it: stopping the run
// cancels the attempt, and the run's end waits until the attempt returned,
// however long the connect operation takes to notice.
TEST_F(MonitorTest, StopCancelsTheRunningAttemptAndWaitsForIt) {
  auto obs = std::make_shared<RecordingObserver>();
  base::Event entered, release;
  std::atomic<bool> returned{false};
  std::optional<base::Error> seen;
  auto m = make({monitor::WithObserver(obs),
                 monitor::WithConnector([&](const base::Context& attemptCtx, const vpnconn::Connection&,
                                            const vpnconn::Secrets&) -> base::Result<void> {
                   entered.set();
                   attemptCtx.wait();
                   seen = attemptCtx.err();
                   release.waitFor(10s);
                   returned = true;
                   return base::fail("dial cancelled");
                 })});
  start(m);
  ASSERT_TRUE(entered.waitFor(10s)) << "the first disconnected check attempts at once";
  m->Stop();
  EXPECT_FALSE(done->waitFor(200ms)) << "the run ends only after its attempt";
  EXPECT_TRUE(m->Reconnecting());
  release.set();
  ASSERT_TRUE(done->waitFor(10s));
  EXPECT_TRUE(returned);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->message(), "context canceled") << "the attempt ran under the run's context";
  EXPECT_FALSE(m->Reconnecting()) << "no attempt outlives the run";
  EXPECT_EQ(log->count("reconnect attempt failed"), 1);
  const auto states = obs->all();
  ASSERT_FALSE(states.empty());
  EXPECT_TRUE(states.back().Stopped) << "the final report comes after the attempt";
}

// The same when the caller's context ends the run, and with a monitor that is
// dropped by its owner meanwhile: the run keeps it alive until the attempt is
// over.
TEST_F(MonitorTest, CancelledRunContextEndsTheAttemptOfADroppedMonitor) {
  base::Event entered;
  std::atomic<bool> returned{false};
  auto m = make({monitor::WithConnector(
      [&](const base::Context& attemptCtx, const vpnconn::Connection&, const vpnconn::Secrets&) -> base::Result<void> {
        entered.set();
        attemptCtx.wait();
        returned = true;
        return base::fail("dial cancelled");
      })});
  start(m);
  ASSERT_TRUE(entered.waitFor(10s));
  std::weak_ptr<monitor::Monitor> weak = m;
  monitors.clear();
  m.reset();
  ctx.cancel();
  ASSERT_TRUE(done->waitFor(10s));
  EXPECT_TRUE(returned);
  for (int i = 0; i < 1000 && !weak.expired(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(weak.expired()) << "nothing holds the monitor after its run";
}

// Without a connect operation the monitor watches and alerts, says so once
// at the start of a run, and a manual reconnect fails clearly.
TEST_F(MonitorTest, WithoutAConnectorTheMonitorOnlyAlerts) {
  auto m = make({monitor::WithConnector(nullptr)});
  start(m);
  for (int i = 0; i < 30; ++i) ASSERT_FALSE(step()->Connected);
  EXPECT_EQ(prov->calls(), 0u);
  EXPECT_EQ(log->count("reconnect attempt"), 0);
  EXPECT_EQ(log->count("no connect operation; alerting only, reconnects are left to the user"), 1);
  const auto res = m->ReconnectNow();
  EXPECT_FALSE(res.ok);
  ASSERT_TRUE(res.error);
  EXPECT_EQ(res.error->message(), "reconnect is not available: no connect operation configured");
}

TEST_F(MonitorTest, SlowConsumerGetsValuesDroppedAfterTwoSeconds) {
  ch = std::make_shared<monitor::StatusChannel>(1);
  cfg.AlertOnly = true;
  auto m = make();
  done = m->StartAsync(ctx, ch);
  // The first status fills the channel; the next check blocks in publish.
  ASSERT_TRUE(clock.waitForTimers(1));
  clock.advance(1s);
  ASSERT_TRUE(clock.waitForTimers(1)) << "publish waits on the clock";
  clock.advance(2s);
  ASSERT_TRUE(log->waitFor("status update dropped; consumer is not keeping up", 1));
  EXPECT_EQ(ch->size(), 1u);
}

TEST_F(MonitorTest, StopReportsFinalStateAndRestartWorks) {
  script->endpoints = {{"vpn.example.com", 443, "tcp"}};
  script->device = "wg-office";
  auto obs = std::make_shared<RecordingObserver>();
  cfg.AlertOnly = true;
  auto m = make({monitor::WithObserver(obs)});
  start(m);
  auto again = m->StartAsync(ctx, ch);
  EXPECT_TRUE(again.isSet()) << "already running";
  EXPECT_EQ(log->count("monitor already running"), 1);
  m->Stop();
  ASSERT_TRUE(done->waitFor(10s));
  m->Stop();
  auto states = obs->all();
  ASSERT_GE(states.size(), 2u);
  EXPECT_EQ(states.front().Endpoints, script->endpoints);
  EXPECT_EQ(states.front().Device, "wg-office") << "the lock lets the profile's own device through";
  EXPECT_FALSE(states.front().Stopped);
  EXPECT_TRUE(states.back().Stopped);
  EXPECT_FALSE(states.back().Connected);
  EXPECT_TRUE(states.back().Endpoints.empty());
  EXPECT_EQ(log->count("monitor stopped by user"), 1);

  done = m->StartAsync(ctx, ch);
  EXPECT_TRUE(next()) << "a stopped monitor starts again";
  ctx.cancel();
  ASSERT_TRUE(done->waitFor(10s));
  EXPECT_EQ(log->count("monitor context canceled"), 1);
}

TEST_F(MonitorTest, StatusErrorsAreRateLimited) {
  script->err = base::Error("exec failed");
  cfg.AlertOnly = true;
  auto m = make();
  start(m);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(step());
  EXPECT_EQ(log->count("status check failed"), 3) << "1st, 6th and 11th failure";
  {
    std::lock_guard lock(script->mu);
    script->err.reset();
  }
  ASSERT_TRUE(step());
  EXPECT_EQ(log->count("status check recovered"), 1);
}

TEST_F(MonitorTest, ManualConnectResolvesEntryAndLegacyPassword) {
  struct Case {
    const char* entry;
    const char* password;
    bool dryRun;
    const char* wantOutput;
    const char* wantName;
    bool wantPassword;
    bool wantLookup;
  } cases[] = {
      {"Office", "", false, "connect \"Office\" completed", "Office", true, true},
      {"Office", " typed ", false, "connect \"Office\" completed", "Office", true, false},
      {"OpenVPN: home \"x\"", "", true, "dry-run: connect \"home \\\"x\\\"\" completed", "home \"x\"", false, false},
  };
  prov->fail = false;
  legacyPassword = " saved ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    cfg.VPNEntryName = c.entry;
    cfg.VPNUsername = " alice ";
    cfg.VPNPassword = c.password;
    cfg.DryRun = c.dryRun;
    lookups.clear();
    auto m = make();
    auto res = m->ReconnectNow();
    EXPECT_TRUE(res.ok);
    EXPECT_EQ(res.output, c.wantOutput);
    EXPECT_EQ(prov->names.back(), c.wantName);
    EXPECT_EQ(prov->secrets.back().contains("password"), c.wantPassword);
    if (c.wantLookup) {
      EXPECT_EQ(prov->secrets.back().at("password"), "saved");
      EXPECT_EQ(lookups, std::vector<std::string>{"Office|alice"});
    } else {
      EXPECT_TRUE(lookups.empty());
    }
  }
  cfg.VPNEntryName = "  ";
  auto res = make()->ReconnectNow();
  EXPECT_FALSE(res.ok);
  ASSERT_TRUE(res.error);
  EXPECT_EQ(res.error->message(), "no VPN entry name provided");
  EXPECT_EQ(log->count("manual reconnect failed"), 1);
}

TEST_F(MonitorTest, StoredConnectionChoosesKindAndEndpoints) {
  vpnconn::Connection conn;
  conn.ID = "0123456789abcdef0123456789abcdef";
  conn.Name = "wg-home";
  conn.Type = std::string(vpnconn::TypeWireGuard);
  conn.Server = "203.0.113.7";
  script->endpoints = {{"driver.example", 1, "udp"}};
  cfg.AlertOnly = true;
  auto m = make({monitor::WithConnection(conn, nullptr)});
  const auto eps = m->Endpoints(ctx);
  ASSERT_FALSE(eps.empty());
  EXPECT_EQ(eps.front().Host, "203.0.113.7") << "a stored connection's own endpoints come first";
  start(m);
  EXPECT_EQ(script->kinds.front(), "wireguard");
}

TEST_F(MonitorTest, OutOfRangeCheckIntervalsAreHeldToSaneValues) {
  struct Case {
    const char* name;
    base::Duration configured;
    base::Duration period;
  } cases[] = {
      {"zero", 0s, 5s},          {"negative", -1s, 5s},      {"most negative", base::Duration::min(), 5s},
      {"a nanosecond", 1ns, 1s}, {"a year", 24h * 365, 24h}, {"largest", base::Duration::max(), 24h},
  };
  cfg.AlertOnly = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfg.CheckInterval = c.configured;
    auto m = make();
    auto runCtx = base::Context::background().withCancel();
    auto runDone = m->StartAsync(runCtx, ch);
    ASSERT_TRUE(next());
    ASSERT_TRUE(quiet()) << "the loop waits instead of spinning";
    clock.advance(c.period - 1s);
    EXPECT_TRUE(quiet()) << "no check before the period";
    clock.advance(1s);
    EXPECT_TRUE(next());
    m->Stop();
    EXPECT_TRUE(runDone.waitFor(5s)) << "Stop ends the loop promptly";
  }
  EXPECT_EQ(log->count("check interval out of range; using a safe value"), 6);
}

TEST_F(MonitorTest, HugeRetryIntervalStillAttemptsAtOnceThenBacksOffToTheCap) {
  cfg.RetryInterval = base::Duration::max();
  auto m = make();
  start(m);
  ASSERT_TRUE(prov->waitForCalls(1)) << "the first attempt of an outage is immediate";
  for (int i = 0; i < 400 && prov->calls() < 2; ++i) ASSERT_TRUE(step());
  settle();
  ASSERT_EQ(prov->calls(), 2u);
  const double gap = std::chrono::duration<double>(prov->times[1] - prov->times[0]).count();
  EXPECT_GE(gap, 0.8 * 300);
  EXPECT_LE(gap, 1.2 * 300 + 1);
}

// The spacing of an outage's attempts is moved by jitter: without it every
// gap would be exactly the doubled back-off (from the configured 10 s,
// capped at 300 s) plus the one check interval the attempt waits for: 21,
// 41, 81, 161, 301, 301, 301 s. Each row also holds its gap within a fifth
// of the doubled, capped back-off before it.
TEST_F(MonitorTest, JitterMovesTheSpacingOfAttempts) {
  cfg.RetryMax = 8;
  auto m = make();
  start(m);
  ASSERT_TRUE(prov->waitForCalls(1));
  for (int i = 0; i < 2000 && prov->calls() < 8; ++i) ASSERT_TRUE(step());
  settle();
  ASSERT_EQ(prov->calls(), 8u);
  const struct {
    int attempt;
    double withoutJitter;  // seconds since the attempt before
  } rows[] = {{2, 21}, {3, 41}, {4, 81}, {5, 161}, {6, 301}, {7, 301}, {8, 301}};
  int moved = 0;
  // The back-off before the row's doubling lies within the check interval
  // below the previous gap; the first is the configured one.
  double low = 10, high = 10;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.attempt);
    const double gap = std::chrono::duration<double>(prov->times[r.attempt - 1] - prov->times[r.attempt - 2]).count();
    EXPECT_GE(gap, 0.8 * std::min(300.0, 2 * low));
    EXPECT_LE(gap, 1.2 * std::min(300.0, 2 * high) + 1);
    moved += gap != r.withoutJitter;
    low = gap - 1;
    high = gap;
  }
  // Each gap matches the jitter-free one by chance one time in 8 to 120.
  EXPECT_GT(moved, 0) << "no spacing was moved: jitter is missing";
}

// A connect runs for at most 90 s on the monitor's clock. One that honours
// its context ends there: the attempt fails and the back-off goes on. One
// that hangs on past it keeps its attempt: checks go on, no second attempt
// starts and a manual one is refused, until it returns.
TEST_F(MonitorTest, ConnectIsLimitedToNinetySeconds) {
  for (const bool hangs : {false, true}) {
    SCOPED_TRACE(hangs ? "hangs" : "honours its context");
    std::mutex mu;
    std::vector<base::Context> attempts;
    base::Event release;
    auto m = make({monitor::WithConnector([&](const base::Context& attemptCtx, const vpnconn::Connection&,
                                              const vpnconn::Secrets&) -> base::Result<void> {
      {
        std::lock_guard lock(mu);
        attempts.push_back(attemptCtx);
      }
      if (hangs) {
        release.waitFor(60s);
        return base::fail("gave up at last");
      }
      attemptCtx.wait();
      return base::fail(*attemptCtx.err());
    })});
    auto runCtx = base::Context::background().withCancel();
    auto runDone = m->StartAsync(runCtx, ch);
    ASSERT_TRUE(next());
    auto calls = [&] {
      std::lock_guard lock(mu);
      return attempts.size();
    };
    auto first = [&] {
      std::lock_guard lock(mu);
      return attempts.front();
    };
    for (int i = 0; i < 1000 && calls() == 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(calls(), 1u) << "the first disconnected check attempts at once";
    // One check a second, once the loop waits on the clock (and the
    // attempt's limit, while it runs).
    auto tick = [&](std::size_t timers) {
      ASSERT_TRUE(clock.waitForTimers(timers));
      clock.advance(1s);
      ASSERT_TRUE(next());
    };
    for (int i = 0; i < 89; ++i) tick(2);
    EXPECT_FALSE(first().done()) << "ended before 90 s";
    tick(2);
    ASSERT_TRUE(first().done());
    EXPECT_TRUE(base::is(*first().err(), base::ErrDeadlineExceeded));
    if (!hangs) {
      ASSERT_TRUE(log->waitFor("reconnect attempt failed", 1));
      EXPECT_NE(log->text().find("context deadline exceeded"), std::string::npos);
      // The back-off (about 20 s from the first attempt) has long passed.
      ASSERT_TRUE(clock.waitForTimers(1));
      clock.advance(1s);
      ASSERT_TRUE(next());
      for (int i = 0; i < 1000 && calls() < 2; ++i) std::this_thread::sleep_for(1ms);
      EXPECT_EQ(calls(), 2u) << "the next attempt";
    } else {
      for (int i = 0; i < 30; ++i) tick(1);
      EXPECT_EQ(calls(), 1u) << "a second attempt beside the hanging one";
      EXPECT_EQ(m->ReconnectNow().output, "a reconnect attempt is already in progress");
      release.set();
      ASSERT_TRUE(log->waitFor("reconnect attempt failed", 1));
      ASSERT_TRUE(clock.waitForTimers(1));
      clock.advance(1s);
      ASSERT_TRUE(next());
      for (int i = 0; i < 1000 && calls() < 2; ++i) std::this_thread::sleep_for(1ms);
      EXPECT_EQ(calls(), 2u) << "attempts resume once it returned";
    }
    release.set();
    runCtx.cancel();
    ASSERT_TRUE(runDone.waitFor(10s));
    while (ch->tryReceive()) {
    }
    log = std::make_shared<testsupport::MemoryLog>();
  }
}

// The manual reconnect has the same limit.
TEST_F(MonitorTest, ManualReconnectIsLimitedToNinetySeconds) {
  base::Event entered;
  auto m = make({monitor::WithConnector(
      [&](const base::Context& c, const vpnconn::Connection&, const vpnconn::Secrets&) -> base::Result<void> {
        entered.set();
        c.wait();
        return base::fail(*c.err());
      })});
  std::optional<monitor::ReconnectResult> res;
  base::Event returned;
  std::thread manual([&] {
    res = m->ReconnectNow();
    returned.set();
  });
  ASSERT_TRUE(entered.waitFor(10s));
  ASSERT_TRUE(clock.waitForTimers(1));
  clock.advance(89s);
  EXPECT_FALSE(returned.waitFor(50ms)) << "ended before 90 s";
  clock.advance(1s);
  manual.join();
  ASSERT_TRUE(res && res->error);
  EXPECT_TRUE(base::is(*res->error, base::ErrDeadlineExceeded)) << res->error->message();
  EXPECT_FALSE(m->Reconnecting());
}

// A step of the system time (time sync, a manual change, a resumed VM)
// either way.
class WallStepTest : public MonitorTest, public ::testing::WithParamInterface<std::chrono::hours> {};

TEST_P(WallStepTest, ChecksKeepTheirCadence) {
  cfg.AlertOnly = true;
  auto m = make();
  start(m);
  ASSERT_TRUE(quiet());
  clock.stepWall(GetParam());
  for (int i = 0; i < 3; ++i) {
    clock.advance(1s);
    auto st = next();
    ASSERT_TRUE(st) << "check " << i + 1 << " after the step";
    EXPECT_EQ(st->Time.wall(), clock.now()) << "shown times stay on the wall clock";
    EXPECT_TRUE(quiet()) << "one check per interval";
  }
}

TEST_P(WallStepTest, BackoffNeitherFreezesNorFiresEarly) {
  auto m = make();
  start(m);
  ASSERT_TRUE(prov->waitForCalls(1));
  settle();
  clock.stepWall(GetParam());
  for (int i = 0; i < 40 && prov->calls() < 2; ++i) ASSERT_TRUE(step());
  settle();
  ASSERT_EQ(prov->calls(), 2u) << "the second attempt still comes";
  const double gap = std::chrono::duration<double>(prov->times[1] - prov->times[0]).count();
  EXPECT_GE(gap, 0.8 * 20) << "not early";
  EXPECT_LE(gap, 1.2 * 20 + 1);
}

INSTANTIATE_TEST_SUITE_P(BackAndForth, WallStepTest, ::testing::Values(-1h, 1h),
                         [](const auto& p) { return p.param < 0h ? "Back" : "Forward"; });

}  // namespace

// The OS's change notices, delivered when the test says so.
struct FakeEvents {
  std::mutex mu;
  std::function<void()> changed;
  std::function<void(const base::Error&)> broken;
  std::optional<base::Error> startError;
  int starts = 0;
  int stops = 0;

  void fire(int times = 1) {
    std::function<void()> f;
    {
      std::lock_guard lock(mu);
      f = changed;
    }
    for (int i = 0; i < times; ++i) {
      if (f) f();
    }
  }
  void breakDown(const base::Error& err) {
    std::function<void(const base::Error&)> f;
    {
      std::lock_guard lock(mu);
      f = broken;
    }
    if (f) f(err);
  }
  monitor::events::SourceFactory factory();
};

class FakeSource final : public monitor::events::Source {
 public:
  explicit FakeSource(std::shared_ptr<FakeEvents> e) : e_(std::move(e)) {}
  base::Result<void> Start(std::function<void()> changed, std::function<void(const base::Error&)> broken) override {
    std::lock_guard lock(e_->mu);
    ++e_->starts;
    if (e_->startError) return base::fail(*e_->startError);
    e_->changed = std::move(changed);
    e_->broken = std::move(broken);
    return base::ok();
  }
  void Stop() override {
    std::lock_guard lock(e_->mu);
    ++e_->stops;
    e_->changed = nullptr;
    e_->broken = nullptr;
  }

 private:
  std::shared_ptr<FakeEvents> e_;
};

monitor::events::SourceFactory FakeEvents::factory() {
  return [self = this] { return std::make_unique<FakeSource>(std::shared_ptr<FakeEvents>(self, [](FakeEvents*) {})); };
}

constexpr const char* kNoticed = "network change noticed; checking once it settles";

class MonitorEventsTest : public MonitorTest {
 protected:
  std::shared_ptr<monitor::Monitor> makeWithEvents(std::vector<monitor::Option> extra = {}) {
    extra.push_back(monitor::WithEventSource(events.factory()));
    return make(std::move(extra));
  }
  // Fires a burst and takes the one check it brings, once the quiet time
  // has passed.
  std::optional<monitor::Status> burst(int n) {
    settle();
    const int before = log->count(kNoticed);
    events.fire(n);
    EXPECT_TRUE(log->waitFor(kNoticed, before + 1));
    EXPECT_EQ(ch->size(), 0u) << "nothing checked before the burst is over";
    clock.advance(monitor::EventDebounce);
    return next();
  }

  FakeEvents events;
};

TEST_F(MonitorEventsTest, BurstGivesOneCheckAndTheTickerKeepsItsSchedule) {
  cfg.CheckInterval = 30s;
  script->set(true);
  auto m = makeWithEvents();
  start(m);
  ASSERT_TRUE(burst(1));
  clock.advance(monitor::EventSpacing - monitor::EventDebounce);
  script->set(false);
  auto st = burst(25);
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->Connected) << "the notice's check sees the drop";
  EXPECT_TRUE(quiet()) << "one check for the whole burst";
  // Notices take nothing from the floor: the tick is still due 30 s after
  // the start (1.15 s of it spent on the bursts).
  clock.advance(30s - monitor::EventSpacing - monitor::EventDebounce - 1ms);
  EXPECT_TRUE(quiet());
  clock.advance(1ms);
  EXPECT_TRUE(next());
  m->Stop();
  ASSERT_TRUE(done->waitFor(10s));
  EXPECT_EQ(events.starts, 1);
  EXPECT_EQ(events.stops, 1) << "the source ends with the run";
  events.fire(3);
  EXPECT_EQ(ch->size(), 0u);
}

TEST_F(MonitorEventsTest, NoticesDuringACheckBringOneMoreCheckAfterIt) {
  std::atomic<int> inFlight{0}, maxInFlight{0};
  std::atomic<bool> gate{false};
  cfg.CheckInterval = 30s;
  script->set(true);
  auto m = makeWithEvents();
  start(m);
  script->during = [&] {
    const int now = ++inFlight;
    if (now > maxInFlight) maxInFlight = now;
    while (!gate.load()) std::this_thread::sleep_for(1ms);
    --inFlight;
  };
  settle();
  events.fire();
  ASSERT_TRUE(log->waitFor(kNoticed, 1));
  clock.advance(monitor::EventDebounce);
  // The check hangs in the driver; notices keep coming.
  while (inFlight.load() == 0) std::this_thread::sleep_for(1ms);
  events.fire(50);
  gate = true;
  ASSERT_TRUE(next());
  ASSERT_TRUE(log->waitFor(kNoticed, 2));
  // A second later than the check they came during (the clock stood still
  // while it hung): no more than one check a second for notices.
  clock.advance(monitor::EventSpacing - 1ms);
  EXPECT_TRUE(quiet());
  clock.advance(1ms);
  ASSERT_TRUE(next()) << "the notices that came meanwhile are served";
  EXPECT_TRUE(quiet());
  EXPECT_EQ(maxInFlight.load(), 1);
}

TEST_F(MonitorEventsTest, ANoticeStormBringsAtMostOneCheckASecond) {
  cfg.CheckInterval = 60s;
  script->set(true);
  auto m = makeWithEvents();
  start(m);
  // Notices every 50 ms for 10 s, each burst too close to the last for
  // the quiet time to pass.
  int checks = 0;
  for (int i = 0; i < 200; ++i) {
    events.fire();
    // The loop takes the notice and waits on the clock again.
    std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(clock.waitForTimers(1));
    clock.advance(50ms);
    while (ch->tryReceive()) ++checks;
  }
  settle();
  while (ch->tryReceive()) ++checks;
  RecordProperty("checks", checks);
  EXPECT_GE(checks, 5) << "the storm is still served";
  EXPECT_LE(checks, 11) << "at most one check a second for 10 s of notices";
}

TEST_F(MonitorEventsTest, NoticesNeverBringAnAttemptBeforeTheBackoff) {
  cfg.CheckInterval = 30s;
  cfg.RetryInterval = 10s;
  auto m = makeWithEvents();
  start(m);
  ASSERT_TRUE(prov->waitForCalls(1));
  // Notices every second for 9 s: a check each, no second attempt.
  for (int i = 0; i < 9; ++i) {
    ASSERT_TRUE(burst(1));
    clock.advance(1s - monitor::EventDebounce);
  }
  settle();
  EXPECT_EQ(prov->calls(), 1u);
  // The failed attempt grew the spacing to 20 s (±20 %): still none at 14 s.
  clock.advance(5s - monitor::EventDebounce);
  ASSERT_TRUE(burst(1));
  settle();
  EXPECT_EQ(prov->calls(), 1u);
  // Past 24 s the notice's check may attempt, as a tick would.
  clock.advance(10s);
  ASSERT_TRUE(burst(1));
  EXPECT_TRUE(prov->waitForCalls(2));
}

TEST_F(MonitorEventsTest, SourceFailureLeavesPollingWithOneWarning) {
  const char* warning = "network change notices unavailable; checking at the interval only";
  events.startError = base::Error("open routing socket: permission denied");
  auto m = makeWithEvents();
  start(m);
  ASSERT_TRUE(step()) << "the ticker still runs";
  EXPECT_EQ(log->count(warning), 1);
  m->Stop();
  ASSERT_TRUE(done->waitFor(10s));
  done = m->StartAsync(ctx, ch);
  ASSERT_TRUE(next());
  ASSERT_TRUE(step());
  EXPECT_EQ(log->count(warning), 1) << "once for the monitor, not per run";

  // A source that breaks while running: the same, once.
  m->Stop();
  ASSERT_TRUE(done->waitFor(10s));
  events.startError.reset();
  log = std::make_shared<testsupport::MemoryLog>();
  auto m2 = makeWithEvents();
  auto ctx2 = base::Context::background().withCancel();
  auto done2 = m2->StartAsync(ctx2, ch);
  ASSERT_TRUE(next()) << "the source has started before the first check";
  events.breakDown(base::Error("read routing messages: no buffer space"));
  events.breakDown(base::Error("read routing messages: no buffer space"));
  EXPECT_EQ(log->count(warning), 1);
  ctx2.cancel();
  ASSERT_TRUE(done2.waitFor(10s));
}

TEST_F(MonitorEventsTest, EndpointsAreFoundAgainOnlyWhenTheLockMayEngageOrTheyAreOld) {
  script->endpoints = {{"vpn.example.com", 443, "tcp"}};
  script->set(true);
  cfg.AlertOnly = true;
  auto obs = std::make_shared<RecordingObserver>();
  auto m = make({monitor::WithObserver(obs)});
  start(m);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(step());
  settle();
  EXPECT_EQ(script->endpointCalls, 1) << "connected checks reuse the list";
  script->endpoints = {{"vpn2.example.com", 443, "tcp"}};
  script->set(false);
  ASSERT_TRUE(step());
  settle();
  EXPECT_EQ(script->endpointCalls, 2) << "the report that engages the lock has fresh ones";
  EXPECT_EQ(obs->all().back().Endpoints, script->endpoints);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(step());
  settle();
  EXPECT_EQ(script->endpointCalls, 2) << "the outage goes on with the same list";
  script->set(true);
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(step());
  settle();
  EXPECT_EQ(script->endpointCalls, 3) << "found again once they are five minutes old";
  EXPECT_EQ(obs->all().size(), 1u + 20 + 1 + 5 + 300);
}

// An observer with no use for the endpoints (the network lock is off) gets
// none, and nothing runs to find them; once it wants them again they are
// found afresh, not taken from before the pause.
TEST_F(MonitorEventsTest, EndpointsAreNotFoundWhileTheObserverHasNoUseForThem) {
  script->endpoints = {{"vpn.example.com", 443, "tcp"}};
  script->set(true);
  cfg.AlertOnly = true;
  auto obs = std::make_shared<RecordingObserver>();
  obs->wants = false;
  auto m = make({monitor::WithObserver(obs)});
  start(m);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(step());
  script->set(false);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(step());
  settle();
  EXPECT_EQ(script->endpointCalls, 0);
  for (const auto& st : obs->all()) EXPECT_TRUE(st.Endpoints.empty());

  obs->wants = true;
  script->endpoints = {{"vpn2.example.com", 443, "tcp"}};
  ASSERT_TRUE(step());
  settle();
  EXPECT_EQ(script->endpointCalls, 1) << "the lock, switched on during the outage, gets the servers as they are now";
  EXPECT_EQ(obs->all().back().Endpoints, script->endpoints);
}
