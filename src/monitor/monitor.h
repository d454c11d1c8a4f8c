#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/time.h"
#include "config/config.h"
#include "logging/logger.h"
#include "monitor/driver.h"
#include "monitor/events/source.h"
#include "monitor/tunnel_watch.h"
#include "netlock/endpoint.h"
#include "netlock/policy.h"
#include "secret/secret.h"
#include "vpnconn/connection.h"

namespace monitor {

// One observation of the watched profile.
struct Status {
  std::string Profile;
  bool Connected = false;
  std::string Details;
  base::Time Time;  // wall-clock time right after the check, in local time
};

using StatusChannel = base::Channel<Status>;

// Receives a profile state after every check (the network lock controller).
class Observer {
 public:
  virtual ~Observer() = default;
  virtual void Observe(const base::Context& ctx, const netlock::ProfileState& state) = 0;
  // Whether the next report should carry the profile's server endpoints.
  // Finding them can mean running programs, so an observer that has no use
  // for them now (a network lock that is off) says so and gets none.
  virtual bool WantsEndpoints() const { return true; }
};

// Splits a configured profile name: "OpenVPN: home" is (openvpn, home),
// "wireguard: x" is (wireguard, x); anything else, including a bare prefix,
// is a RAS entry name.
std::pair<Kind, std::string> ParseProfile(std::string_view text);

struct ReconnectResult {
  bool ok = false;
  std::string output;
  std::optional<base::Error> error;
};

// The operation a reconnect attempt runs: bring `conn` up with its secrets,
// within `ctx`. The composition root adapts the provisioner to it; the
// monitor needs nothing else of provisioning.
using Connector = std::function<base::Result<void>(const base::Context& ctx, const vpnconn::Connection& conn,
                                                   const vpnconn::Secrets& secrets)>;

class Monitor;
using Option = std::function<void(Monitor&)>;

// Without a connector the monitor watches and alerts but never reconnects.
Option WithConnector(Connector c);
Option WithTunnelHelper(std::shared_ptr<vpnconn::TunnelHelper> h);
Option WithObserver(std::shared_ptr<Observer> o);
Option WithConnection(const vpnconn::Connection& conn, std::shared_ptr<secret::Store> sec);
// Seams for tests: time, drivers and the legacy password lookup.
Option WithClock(const base::Clock* clock);
Option WithDriverFactory(DriverFactory f);
using PasswordLookup = std::function<base::Result<std::string>(std::string_view entry, std::string_view user)>;
Option WithPasswordLookup(PasswordLookup f);
// Network change notices that bring the next check forward. The ticker
// stays the floor: notices only ever make a check come sooner. A burst of
// notices within EventDebounce gives one check, and a storm of them at most
// one check per EventSpacing; a source that cannot start or breaks leaves
// the ticker alone, with one warning.
Option WithEventSource(events::SourceFactory f);
inline constexpr base::Duration EventDebounce = std::chrono::milliseconds(150);
inline constexpr base::Duration EventSpacing = std::chrono::seconds(1);
// How long the profile's server endpoints are reused while nothing asks
// for fresh ones (see Monitor::observe).
inline constexpr base::Duration EndpointsMaxAge = std::chrono::minutes(5);

// Watches one VPN profile: checks it every CheckInterval, publishes each
// observation, reports profile states to the observer, and reconnects with
// a bounded, jittered back-off while it is down.
class Monitor : public std::enable_shared_from_this<Monitor> {
 public:
  // Runs the check loop on the calling thread until ctx ends or Stop();
  // returns at once when already running.
  void Start(const base::Context& ctx, std::shared_ptr<StatusChannel> statusCh);
  // The same loop on its own thread; the event is set when the loop ends
  // (already set when the monitor was running).
  base::Event StartAsync(const base::Context& ctx, std::shared_ptr<StatusChannel> statusCh);
  // Ends the current run without waiting for it; a reconnect attempt the
  // run started is cancelled, and the run's end event is set only once that
  // attempt has returned. Harmless when repeated.
  void Stop();

  // One synchronous connect attempt under its own context (up to 90
  // seconds); it belongs to no run, so Stop does not end it.
  ReconnectResult ReconnectNow();
  // True while an automatic or manual attempt runs.
  bool Reconnecting() const { return reconnecting_.load(); }
  // The watched profile's server endpoints; empty when unknown.
  std::vector<netlock::Endpoint> Endpoints(const base::Context& ctx);

 private:
  friend std::shared_ptr<Monitor> New(std::shared_ptr<const config::Config>, logging::Logger,
                                      const std::vector<Option>&);
  friend Option WithConnector(Connector);
  friend Option WithTunnelHelper(std::shared_ptr<vpnconn::TunnelHelper>);
  friend Option WithObserver(std::shared_ptr<Observer>);
  friend Option WithConnection(const vpnconn::Connection&, std::shared_ptr<secret::Store>);
  friend Option WithClock(const base::Clock*);
  friend Option WithDriverFactory(DriverFactory);
  friend Option WithPasswordLookup(PasswordLookup);
  friend Option WithEventSource(events::SourceFactory);

  struct RunState {
    base::Context ctx;
    base::Event done;
    std::optional<base::Event> prevDone;
  };
  struct Target {
    std::string name;
    Kind kind;
  };
  struct Resolved {
    vpnconn::Connection conn;
    vpnconn::Secrets secrets;
  };

  // The attempt a check decided on.
  struct Attempt {
    int number = 0;
    base::Duration backoff{0};
  };

  Monitor() = default;
  Target target(const config::Config& cfg) const;
  std::string userName(const config::Config& cfg) const;
  std::unique_ptr<Driver> driverFor(const Kind& kind) const;
  base::Result<Resolved> resolve(const config::Config& cfg) const;
  ReconnectResult connect(const base::Context& ctx, const config::Config& cfg);

  // One check and its consequences, in order.
  void tick(const base::Context& runCtx, StatusChannel& ch);
  StatusResult check(const base::Context& runCtx, const config::Config& cfg, const Target& t);
  void observe(const base::Context& runCtx, const Target& t, bool connected, const std::string& device);
  std::vector<netlock::Endpoint> observedEndpoints(const base::Context& runCtx, bool connected);
  std::unique_ptr<events::Source> startEvents();
  void eventsFailed(const base::Error& err);
  void debounceEvents(const base::Context& runCtx);
  void resetRetries(const std::string& details);
  std::optional<Attempt> decideReconnect(const base::Context& runCtx, const config::Config& cfg, const Target& t);
  void startAttempt(const base::Context& runCtx, const Target& t, const Attempt& a);
  void reconnectAttempt(const base::Context& attemptCtx);
  void awaitAttempt();

  void publish(const base::Context& runCtx, StatusChannel& ch, Status st);
  std::optional<RunState> begin(const base::Context& ctx);
  void run(const base::Context& callerCtx, const RunState& rs, StatusChannel& ch);
  void logStopReason(const base::Context& callerCtx) const;

  // The monitor's own configuration: set once by New, never edited.
  std::shared_ptr<const config::Config> cfg_;
  mutable std::mutex smu_;  // state lock: the retry fields
  logging::Logger log_;
  std::atomic<bool> reconnecting_{false};

  std::mutex mu_;  // run lock: running_, cancel_, done_
  bool running_ = false;
  std::optional<base::Context> cancel_;
  std::optional<base::Event> done_;

  int retryCount_ = 0;
  std::optional<base::SteadyTime> lastAttempt_;  // none: no attempt yet in this outage
  base::Duration backoff_{0};
  int consecutiveErrs_ = 0;

  // The running automatic attempt. Only the run's thread starts and joins
  // it, so it needs no lock; the run joins it before it ends.
  std::thread attempt_;

  Connector connect_;
  std::optional<vpnconn::Connection> conn_;
  std::shared_ptr<secret::Store> sec_;
  std::shared_ptr<vpnconn::TunnelHelper> helper_;
  std::shared_ptr<Observer> observer_;
  // The data path of the user's own tunnels, from check to check.
  std::shared_ptr<TunnelWatch> watch_ = std::make_shared<TunnelWatch>();
  base::Channel<std::monostate> triggerTick_{1};

  // Network change notices: set by the source's thread with an offer to
  // triggerTick_, taken by the loop, which then waits out the burst.
  events::SourceFactory eventSource_;
  std::atomic<bool> eventPending_{false};
  std::atomic<bool> eventsWarned_{false};
  std::atomic<bool> someEventsWarned_{false};
  std::optional<base::SteadyTime> lastEventCheck_;  // the loop's thread only

  // The endpoints the last report carried, for the loop's thread only.
  struct EndpointCache {
    std::vector<netlock::Endpoint> endpoints;
    base::SteadyTime at;
    bool connected = false;  // the verdict of the check that filled it
  };
  std::optional<EndpointCache> endpoints_;

  const base::Clock* clock_ = &base::systemClock();
  DriverFactory drivers_ = selectDriver;
  PasswordLookup passwordLookup_;
};

// A monitor that is not running, with the options applied in order; it keeps
// `cfg` as its own snapshot. A check interval of zero or less means the
// default 5 seconds; check and retry intervals above one day are taken as
// one day.
std::shared_ptr<Monitor> New(std::shared_ptr<const config::Config> cfg, logging::Logger log,
                             const std::vector<Option>& options = {});
// The same with a private copy of `cfg`.
std::shared_ptr<Monitor> New(const config::Config& cfg, logging::Logger log, const std::vector<Option>& options = {});

}  // namespace monitor
