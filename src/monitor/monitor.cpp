#include "monitor/monitor.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/random.h"
#include "base/text.h"
#include "connstore/store.h"
#include "vpnconn/profile_name.h"

namespace monitor {

using namespace std::chrono_literals;
using logging::Field;

namespace {

constexpr base::Duration kConnectLimit = 90s;
constexpr base::Duration kPublishWait = 2s;
constexpr base::Duration kMaxBackoff = 300s;
constexpr base::Duration kMinBackoff = 5s;
constexpr base::Duration kDefaultCheckInterval = 5s;
constexpr base::Duration kDefaultRetryInterval = 10s;
// Longer check or retry intervals are taken as one day: a watchdog that
// looks less often is not watching, and the cap keeps every deadline
// computed from them far from the clock's limits.
constexpr base::Duration kMaxInterval = 24h;
// Shorter periods would have the loop run the status command back to back.
constexpr base::Duration kMinCheckInterval = 1s;

// The ticker needs a positive period: zero or less would spin the loop.
base::Duration checkPeriod(base::Duration configured) {
  if (configured.count() <= 0) return kDefaultCheckInterval;
  return std::clamp(configured, kMinCheckInterval, kMaxInterval);
}

base::Duration firstBackoff(base::Duration configured) {
  if (configured.count() <= 0) return kDefaultRetryInterval;
  return std::min(configured, kMaxInterval);
}

}  // namespace

std::pair<Kind, std::string> ParseProfile(std::string_view text) {
  vpnconn::ProfileName p = vpnconn::ParseProfileName(text);
  const Kind kind = p.type.empty() ? std::string(KindRAS) : p.type;
  return {kind, std::move(p.name)};
}

Option WithConnector(Connector c) {
  return [c = std::move(c)](Monitor& m) { m.connect_ = c; };
}
Option WithTunnelHelper(std::shared_ptr<vpnconn::TunnelHelper> h) {
  return [h = std::move(h)](Monitor& m) { m.helper_ = h; };
}
Option WithObserver(std::shared_ptr<Observer> o) {
  return [o = std::move(o)](Monitor& m) { m.observer_ = o; };
}
Option WithConnection(const vpnconn::Connection& conn, std::shared_ptr<secret::Store> sec) {
  return [conn, sec = std::move(sec)](Monitor& m) {
    m.conn_ = conn;
    m.sec_ = sec;
  };
}
Option WithClock(const base::Clock* clock) {
  return [clock](Monitor& m) { m.clock_ = clock; };
}
Option WithDriverFactory(DriverFactory f) {
  return [f = std::move(f)](Monitor& m) { m.drivers_ = f; };
}
Option WithPasswordLookup(PasswordLookup f) {
  return [f = std::move(f)](Monitor& m) { m.passwordLookup_ = f; };
}
Option WithEventSource(events::SourceFactory f) {
  return [f = std::move(f)](Monitor& m) { m.eventSource_ = f; };
}

std::shared_ptr<Monitor> New(std::shared_ptr<const config::Config> cfg, logging::Logger log,
                             const std::vector<Option>& options) {
  std::shared_ptr<Monitor> m(new Monitor());
  m->cfg_ = cfg ? std::move(cfg) : std::make_shared<const config::Config>();
  m->log_ = std::move(log);
  m->passwordLookup_ = [](std::string_view entry, std::string_view user) { return secret::GetPassword(entry, user); };
  for (const auto& opt : options) opt(*m);
  return m;
}

std::shared_ptr<Monitor> New(const config::Config& cfg, logging::Logger log, const std::vector<Option>& options) {
  return New(std::make_shared<const config::Config>(cfg), std::move(log), options);
}

Monitor::Target Monitor::target(const config::Config& cfg) const {
  if (conn_) {
    const auto& type = conn_->Type;
    Kind kind = type == vpnconn::TypeOpenVPN     ? std::string(KindOpenVPN)
                : type == vpnconn::TypeWireGuard ? std::string(KindWireGuard)
                                                 : std::string(KindRAS);
    return {conn_->Name, kind};
  }
  auto [kind, name] = ParseProfile(cfg.VPNEntryName);
  return {name, kind};
}

std::string Monitor::userName(const config::Config& cfg) const {
  if (conn_ && !conn_->Username.empty()) return conn_->Username;
  return base::trimmed(cfg.VPNUsername);
}

std::unique_ptr<Driver> Monitor::driverFor(const Kind& kind) const {
  return drivers_(kind, DriverDeps{helper_, watch_, clock_});
}

base::Result<Monitor::Resolved> Monitor::resolve(const config::Config& cfg) const {
  if (conn_) {
    auto secrets = connstore::LoadSecrets(sec_.get(), *conn_);
    if (!secrets) return base::fail(secrets.error());
    return Resolved{*conn_, std::move(*secrets)};
  }
  const Target t = target(cfg);
  if (t.name.empty()) return base::fail("no VPN entry name provided");
  Resolved r;
  r.conn.Name = t.name;
  if (t.kind == KindOpenVPN) r.conn.Type = std::string(vpnconn::TypeOpenVPN);
  if (t.kind == KindWireGuard) r.conn.Type = std::string(vpnconn::TypeWireGuard);
  r.conn.Username = base::trimmed(cfg.VPNUsername);
  std::string password = base::trimmed(cfg.VPNPassword);
  if (password.empty() && !r.conn.Username.empty() && !cfg.DryRun && passwordLookup_) {
    // A password saved by the first program versions; a failed lookup only
    // means there is none.
    if (auto legacy = passwordLookup_(t.name, r.conn.Username)) password = base::trimmed(*legacy);
  }
  if (!password.empty()) r.secrets.emplace(std::string(vpnconn::SecretPassword), std::move(password));
  return r;
}

ReconnectResult Monitor::connect(const base::Context& ctx, const config::Config& cfg) {
  if (!connect_) return {false, "", base::Error("reconnect is not available: no connect operation configured")};
  auto resolved = resolve(cfg);
  if (!resolved) return {false, "", resolved.error()};
  std::string output = "connect " + base::quote(resolved->conn.Name);
  if (cfg.DryRun) output = "dry-run: " + output;
  auto res = connect_(ctx, resolved->conn, resolved->secrets);
  if (!res) return {false, output, res.error()};
  return {true, output + " completed", std::nullopt};
}

void Monitor::tick(const base::Context& runCtx, StatusChannel& ch) {
  const std::shared_ptr<const config::Config> cfg = cfg_;
  const Target t = target(*cfg);

  const StatusResult res = check(runCtx, *cfg, t);
  if (runCtx.done()) return;
  publish(runCtx, ch, Status{t.name, res.connected, res.details, base::Time::localFromWall(clock_->now())});
  observe(runCtx, t, res.connected, res.device);
  if (res.connected) {
    resetRetries(res.details);
    return;
  }
  log_.info("vpn disconnected", {logging::String("details", res.details)});
  if (auto attempt = decideReconnect(runCtx, *cfg, t)) startAttempt(runCtx, t, *attempt);
}

// Asks the driver; failures are logged on the first of every five in a row,
// and the recovery once.
StatusResult Monitor::check(const base::Context& runCtx, const config::Config& cfg, const Target& t) {
  StatusResult res = driverFor(t.kind)->Status(runCtx, cfg, t.name);
  if (runCtx.done()) return res;
  std::lock_guard lock(smu_);
  if (res.err) {
    ++consecutiveErrs_;
    if (consecutiveErrs_ % 5 == 1) {
      log_.warn("status check failed", {logging::Error(*res.err), logging::Int("consecutive", consecutiveErrs_)});
    }
  } else if (consecutiveErrs_ != 0) {
    log_.info("status check recovered", {logging::Int("previous_consecutive_errors", consecutiveErrs_)});
    consecutiveErrs_ = 0;
  }
  return res;
}

void Monitor::observe(const base::Context& runCtx, const Target& t, bool connected, const std::string& device) {
  if (!observer_) return;
  netlock::ProfileState ps;
  ps.Profile = t.name;
  ps.Connected = connected;
  ps.Device = device;
  ps.Stopped = false;
  if (observer_->WantsEndpoints()) {
    ps.Endpoints = observedEndpoints(runCtx, connected);
  } else {
    // Found afresh once they are wanted again: the outage they were kept
    // for may have passed meanwhile.
    endpoints_.reset();
  }
  observer_->Observe(runCtx, ps);
}

// Finding a profile's endpoints can mean running programs and reading
// files, which would cost more than the check itself, so a report reuses
// the last list. A fresh one is found when there is none, when it is older
// than EndpointsMaxAge, and on the first report of an outage, which is the
// one that engages the lock: the lock then opens the servers as they are
// now. A monitor watches one definition for its whole life (a changed one
// gets a new monitor), so the list cannot belong to another definition.
std::vector<netlock::Endpoint> Monitor::observedEndpoints(const base::Context& runCtx, bool connected) {
  const base::SteadyTime now = clock_->steadyNow();
  const bool outageBegins = !connected && (!endpoints_ || endpoints_->connected);
  if (endpoints_ && !outageBegins && now - endpoints_->at < EndpointsMaxAge) return endpoints_->endpoints;
  std::vector<netlock::Endpoint> eps = Endpoints(runCtx);
  if (runCtx.done()) return eps;
  endpoints_ = EndpointCache{eps, now, connected};
  return eps;
}

void Monitor::resetRetries(const std::string& details) {
  std::lock_guard lock(smu_);
  if (retryCount_ != 0 || backoff_.count() != 0 || consecutiveErrs_ != 0) {
    log_.info("connection restored; resetting retry state");
  }
  retryCount_ = 0;
  lastAttempt_.reset();
  backoff_ = base::Duration(0);
  consecutiveErrs_ = 0;
  log_.debug("vpn connected", {logging::String("details", details)});
}

// An attempt is due when reconnects are wanted and possible, none runs, the
// outage's attempt limit is not reached and the back-off has passed since
// the last one. Taking it counts it.
std::optional<Monitor::Attempt> Monitor::decideReconnect(const base::Context& runCtx, const config::Config& cfg,
                                                         const Target& t) {
  if (cfg.AlertOnly || !connect_) {
    log_.debug("alert-only mode; skipping automatic reconnect");
    return std::nullopt;
  }
  if (t.name.empty()) {
    log_.info("credentials not set; skipping reconnect attempt");
    return std::nullopt;
  }
  if (reconnecting_.load()) return std::nullopt;
  Attempt a;
  {
    std::lock_guard lock(smu_);
    if (backoff_.count() <= 0) backoff_ = firstBackoff(cfg.RetryInterval);
    const std::int64_t limit = cfg.RetryMax > 0 ? cfg.RetryMax : 3;
    // Spacing is measured on the steady clock: a step of the system time
    // must neither hold attempts back nor let them come early.
    const base::SteadyTime now = clock_->steadyNow();
    const bool spaced = !lastAttempt_ || now > base::addSaturated(*lastAttempt_, backoff_);
    if (retryCount_ >= limit || !spaced || runCtx.done()) return std::nullopt;
    ++retryCount_;
    lastAttempt_ = now;
    a.number = retryCount_;
    a.backoff = backoff_;
  }
  bool expected = false;
  if (!reconnecting_.compare_exchange_strong(expected, true)) return std::nullopt;
  return a;
}

// The attempt runs beside the loop, so checks go on while it dials, under a
// child of the run's context: stopping the run cancels it, and the run
// waits for it before it ends.
void Monitor::startAttempt(const base::Context& runCtx, const Target& t, const Attempt& a) {
  log_.info("reconnect attempt",
            {logging::String("entry", t.name), logging::String("user", userName(*cfg_)),
             logging::Int("attempt", a.number), logging::String("backoff", base::formatDuration(a.backoff))});
  awaitAttempt();  // the previous one has finished (the flag was clear); reap its thread
  // The limit runs on the monitor's clock like its other timers.
  attempt_ = std::thread([this, attemptCtx = clock_->withTimeout(runCtx, kConnectLimit)] {
    reconnectAttempt(attemptCtx);
    attemptCtx.cancel();
  });
}

void Monitor::awaitAttempt() {
  if (attempt_.joinable()) attempt_.join();
}

void Monitor::reconnectAttempt(const base::Context& attemptCtx) {
  const ReconnectResult res = connect(attemptCtx, *cfg_);
  std::unique_lock lock(smu_);
  if (res.error) {
    log_.error("reconnect attempt failed", {logging::Error(*res.error), logging::String("output", res.output)});
    backoff_ = base::mulSaturated(backoff_, 2);
    if (backoff_ > kMaxBackoff) backoff_ = kMaxBackoff;
    if (backoff_ < kMinBackoff) backoff_ = kMinBackoff;
    const base::Duration jitter = base::randomDuration(backoff_ / 5);
    if (base::randomDuration(base::Duration(2)).count() == 0) {
      backoff_ += jitter;
    } else if (jitter < backoff_) {
      backoff_ -= jitter;
    }
    lock.unlock();
    reconnecting_.store(false);
    return;
  }
  log_.info("reconnect attempt succeeded", {logging::String("output", res.output)});
  retryCount_ = 0;
  backoff_ = base::Duration(0);
  lock.unlock();
  triggerTick_.tryOffer(std::monostate{});
  reconnecting_.store(false);
}

ReconnectResult Monitor::ReconnectNow() {
  bool expected = false;
  if (!reconnecting_.compare_exchange_strong(expected, true)) {
    return {false, "a reconnect attempt is already in progress", std::nullopt};
  }
  const config::Config& cfg = *cfg_;
  log_.info("manual reconnect requested",
            {logging::String("entry", target(cfg).name), logging::String("user", userName(cfg))});
  const base::Context bounded = clock_->withTimeout(base::Context::background(), kConnectLimit);
  ReconnectResult res = connect(bounded, cfg);
  bounded.cancel();
  if (res.error) {
    log_.error("manual reconnect failed", {logging::Error(*res.error), logging::String("output", res.output)});
  } else {
    log_.info("manual reconnect succeeded", {logging::String("output", res.output)});
  }
  reconnecting_.store(false);
  return res;
}

void Monitor::publish(const base::Context& runCtx, StatusChannel& ch, Status st) {
  if (ch.tryOffer(st)) return;
  auto wait = clock_->withTimeout(runCtx, kPublishWait);
  const bool sent = ch.send(wait, std::move(st));
  wait.cancel();
  if (!sent && !runCtx.done()) log_.warn("status update dropped; consumer is not keeping up");
}

std::vector<netlock::Endpoint> Monitor::Endpoints(const base::Context& ctx) {
  if (conn_) {
    auto eps = conn_->Endpoints();
    if (!eps.empty()) return eps;
  }
  const Target t = target(*cfg_);
  if (t.name.empty()) return {};
  auto eps = driverFor(t.kind)->Endpoints(ctx, *cfg_, t.name);
  if (!eps) {
    log_.debug("endpoint discovery failed", {logging::String("entry", t.name), logging::Error(eps.error())});
    return {};
  }
  return std::move(*eps);
}

std::optional<Monitor::RunState> Monitor::begin(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  if (running_) {
    log_.warn("monitor already running");
    return std::nullopt;
  }
  RunState rs{ctx.withCancel(), base::Event(), done_};
  running_ = true;
  cancel_ = rs.ctx;
  done_ = rs.done;
  return rs;
}

void Monitor::Start(const base::Context& ctx, std::shared_ptr<StatusChannel> statusCh) {
  auto rs = begin(ctx);
  if (!rs) return;
  run(ctx, *rs, *statusCh);
}

base::Event Monitor::StartAsync(const base::Context& ctx, std::shared_ptr<StatusChannel> statusCh) {
  auto rs = begin(ctx);
  if (!rs) {
    base::Event closed;
    closed.set();
    return closed;
  }
  std::thread([self = shared_from_this(), ctx, rs = *rs, ch = std::move(statusCh)] {
    self->run(ctx, rs, *ch);
  }).detach();
  return rs->done;
}

void Monitor::Stop() {
  std::lock_guard lock(mu_);
  if (cancel_) cancel_->cancel();
  running_ = false;
}

std::unique_ptr<events::Source> Monitor::startEvents() {
  if (!eventSource_) return nullptr;
  std::unique_ptr<events::Source> source = eventSource_();
  if (!source) return nullptr;
  eventPending_.store(false);
  auto started = source->Start(
      [this] {
        eventPending_.store(true);
        triggerTick_.tryOffer(std::monostate{});
      },
      [this](const base::Error& err) { eventsFailed(err); });
  if (!started) {
    eventsFailed(started.error());
    return nullptr;
  }
  return source;
}

// The ticker goes on as before; one warning for the life of the monitor,
// however often its runs restart the source.
void Monitor::eventsFailed(const base::Error& err) {
  if (err.is(events::ErrSomeNoticesLost)) {
    if (!someEventsWarned_.exchange(true)) log_.warn("some network change notices lost", {logging::Error(err)});
    return;
  }
  if (eventsWarned_.exchange(true)) return;
  log_.warn("network change notices unavailable; checking at the interval only", {logging::Error(err)});
}

// A link that goes down usually brings its addresses and routes down with
// it, each a notice of its own: the check waits until the burst is over,
// then runs once for all of it. Notices that come during the check bring
// one more check after it. A storm that never settles (a flapping link, a
// busy NetworkManager) brings at most one check per EventSpacing: each
// check starts a program, and a notice only brings forward a check the
// ticker would run anyway. A trigger of a successful reconnect that comes
// meanwhile is served by the same check.
void Monitor::debounceEvents(const base::Context& runCtx) {
  base::Duration wait = EventDebounce;
  if (lastEventCheck_) wait = std::max(wait, *lastEventCheck_ + EventSpacing - clock_->steadyNow());
  const auto quiet = clock_->withTimeout(runCtx, wait);
  log_.debug("network change noticed; checking once it settles");
  quiet.wait();
  quiet.cancel();
  eventPending_.store(false);
  (void)triggerTick_.tryReceive();
  lastEventCheck_ = clock_->steadyNow();
}

void Monitor::logStopReason(const base::Context& callerCtx) const {
  if (callerCtx.done()) {
    log_.info("monitor context canceled");
  } else {
    log_.info("monitor stopped by user");
  }
}

void Monitor::run(const base::Context& callerCtx, const RunState& rs, StatusChannel& ch) {
  struct Finish {
    Monitor& m;
    const RunState& rs;
    ~Finish() {
      rs.ctx.cancel();
      {
        std::lock_guard lock(m.mu_);
        if (m.done_ && m.done_->isSameAs(rs.done)) {
          m.running_ = false;
          m.cancel_.reset();
        }
      }
      rs.done.set();
    }
  } finish{*this, rs};

  if (rs.prevDone && !rs.prevDone->wait(rs.ctx)) {
    logStopReason(callerCtx);
    return;
  }
  if (rs.ctx.done()) {
    logStopReason(callerCtx);
    return;
  }
  if (!connect_) log_.info("no connect operation; alerting only, reconnects are left to the user");
  // Stopped on every way out below, before the run's end is announced: no
  // notice arrives once the loop is gone.
  struct StopEvents {
    std::unique_ptr<events::Source> source;
    ~StopEvents() {
      if (source) source->Stop();
    }
  } events{startEvents()};
  tick(rs.ctx, ch);
  const base::Duration configured = cfg_->CheckInterval;
  const base::Duration interval = checkPeriod(configured);
  if (interval != configured) {
    log_.warn("check interval out of range; using a safe value",
              {logging::Duration("configured", configured), logging::Duration("interval", interval)});
  }
  // The schedule runs on the steady clock, so a step of the system time
  // neither stalls nor rushes the checks.
  base::SteadyTime next = clock_->steadyNow() + interval;
  for (;;) {
    const auto wait = clock_->withTimeout(rs.ctx, next - clock_->steadyNow());
    const bool triggered = triggerTick_.receive(wait).has_value();
    wait.cancel();
    if (rs.ctx.done()) break;
    if (triggered && eventPending_.load()) debounceEvents(rs.ctx);
    if (rs.ctx.done()) break;
    tick(rs.ctx, ch);
    if (!triggered) {
      // Keep the ticker's schedule; after a slow check, one late tick is
      // taken at once and missed ones are skipped, as a ticker does.
      next += interval;
      const base::SteadyTime now = clock_->steadyNow();
      if (next + interval <= now) next += ((now - next) / interval) * interval;
    }
  }
  // The loop left because rs.ctx ended, which cancels a running attempt;
  // the run is over only once it has returned.
  awaitAttempt();
  logStopReason(callerCtx);
  if (observer_) {
    const Target t = target(*cfg_);
    netlock::ProfileState ps;
    ps.Profile = t.name;
    ps.Connected = false;
    ps.Stopped = true;
    observer_->Observe(base::Context::background(), ps);
  }
}

}  // namespace monitor
