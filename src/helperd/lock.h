#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "helperd/firewall.h"
#include "helperd/store.h"
#include "logging/logger.h"
#include "netlock/policy.h"

namespace helperd {

// The client sends a heartbeat every 10 seconds; a lock that is not strict
// is released once three in a row are missing.
inline constexpr base::Duration HeartbeatInterval = std::chrono::seconds(10);
inline constexpr int MissedHeartbeatsBeforeRelease = 3;
// Host names of a policy are looked up before the lock is put in force;
// the client waits 20 seconds for the answer.
inline constexpr base::Duration ResolveTimeout = std::chrono::seconds(15);

struct LockOptions {
  const base::Clock* clock = &base::systemClock();
  netlock::LookupFunc lookup;  // empty: the system resolver
  std::vector<std::string> tunnelInterfaces = DefaultTunnelInterfaces();
};

// Holds the network lock: puts a policy in force through the firewall,
// keeps it on disk so a restarted service restores it, releases a lock that
// is not strict when the client's heartbeats stop or the service stops, and
// puts the rules back when someone else removes them.
class LockManager {
 public:
  LockManager(std::shared_ptr<Firewall> firewall, std::shared_ptr<LockStore> store, logging::Logger logger,
              LockOptions opts = {});

  // At start: a lock saved by an earlier run is put back in force at once
  // (strict or not; the heartbeat grace starts now).
  base::Result<void> Restore();
  // Engages (or replaces) the lock for a policy that passed Validate. When
  // a host name cannot be resolved the lock still engages with everything
  // else, and the error says which host failed.
  base::Result<void> Lock(const base::Context& ctx, const netlock::Policy& policy);
  base::Result<void> Unlock();
  void Heartbeat();
  // The service is stopping: a lock that is not strict is released, a
  // strict one stays in force.
  void Shutdown();
  // Someone changed the firewall: checks the rules and restores them.
  void RulesetChanged();
  // The interfaces of the tunnels this service made (exact names). Their
  // traffic passes the lock like that of the tunnel patterns: a tunnel the
  // service runs under a name of its own must be able to reconnect while
  // the lock holds. A lock in force is rebuilt at once when the set
  // changes; an interface no longer named is refused again.
  base::Result<void> SetServiceTunnels(std::vector<std::string> interfaces);

  // Releases a lock that is not strict once heartbeats have been missing
  // for three intervals. Blocks until ctx ends; sleeps while there is
  // nothing to watch.
  void RunHeartbeatWatch(const base::Context& ctx);

  std::optional<LockPlan> Current() const;

 private:
  base::Result<void> applyLocked(const LockPlan& plan);
  base::Result<void> releaseLocked(std::string_view why);
  void wakeWatchLocked();
  // The patterns of the options followed by the service's own tunnels.
  std::vector<std::string> tunnelInterfacesLocked() const;

  std::shared_ptr<Firewall> firewall_;
  std::shared_ptr<LockStore> store_;
  logging::Logger logger_;
  LockOptions opts_;

  mutable std::mutex mu_;
  std::optional<LockPlan> plan_;
  std::vector<std::string> serviceTunnels_;
  base::SteadyTime lastBeat_{};
  // Ended (and replaced) whenever the watch must look again.
  base::Context wake_ = base::Context::background().withCancel();
};

}  // namespace helperd
