#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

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

// Reply codes of lock requests beyond the protocol's own.
inline constexpr std::string_view CodeLockFailed = "lock_failed";
inline constexpr std::string_view CodeUnlockFailed = "unlock_failed";
inline constexpr std::string_view CodeResolveFailed = "resolve_failed";
// A later lock or unlock request came while this one was still resolving.
inline constexpr std::string_view CodeSuperseded = "superseded";
// The client went away before the lock engaged.
inline constexpr std::string_view CodeAbandoned = "abandoned";

struct LockOptions {
  const base::Clock* clock = &base::systemClock();
  netlock::LookupFunc lookup;                            // empty: the system resolver
  std::function<std::vector<base::IPAddr>()> resolvers;  // empty: SystemResolvers
};

// Holds the network lock: puts a policy in force through the firewall,
// keeps it on disk so a restarted service restores it, releases a lock that
// is not strict when the client's heartbeats stop or the service stops, and
// puts the rules back when someone else removes them.
//
// Requests are ordered by arrival (the service's own sequence): a lock
// request that is still looking names up when a later lock or unlock
// arrives is dropped, and so is one whose client went away (its context
// ended) before it engaged.
class LockManager {
 public:
  LockManager(std::shared_ptr<Firewall> firewall, std::shared_ptr<LockStore> store, logging::Logger logger,
              LockOptions opts = {});

  // At start: a lock saved by an earlier run is put back in force at once
  // (strict or not; the heartbeat grace starts now).
  base::Result<void> Restore();
  // Engages (or replaces) the lock for a policy that passed Validate. When
  // host names cannot be resolved the lock still engages with everything
  // else, and the error ("resolve_failed") names every host that failed.
  // On success the text is a note for the reply (no DNS server found), or
  // empty.
  base::Result<std::string> Lock(const base::Context& ctx, const netlock::Policy& policy);
  base::Result<void> Unlock();
  void Heartbeat();
  // The service is stopping: a lock that is not strict is released, a
  // strict one stays in force.
  void Shutdown();
  // Someone changed the firewall: checks the rules and restores them.
  void RulesetChanged();
  // The network changed: the resolvers are read again and the tunnel
  // devices looked up again; the rules change only when either did.
  void NetworkChanged();
  // The interfaces of the tunnels this service runs now. Their traffic
  // passes the lock: a tunnel the service runs must be able to reconnect
  // while the lock holds. A lock in force is rebuilt at once when the set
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
  void saveLocked(const LockPlan& plan);
  void wakeWatchLocked();
  // Ends every lock request still resolving.
  void supersedeLocked();
  std::vector<base::IPAddr> readResolvers() const;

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
  // The order of the latest lock or unlock request.
  std::uint64_t order_ = 0;
  // Ended (and replaced) when a request supersedes those still resolving.
  base::Context supersede_ = base::Context::background().withCancel();
};

}  // namespace helperd
