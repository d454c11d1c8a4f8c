/*
 * Keeps one network lock in step across the firewall, the plan in memory and the saved record.
 * Changes go to the firewall first, and plan_ follows only if that worked. Requests, network
 * events and the heartbeat watch may run at the same time: mu_ guards the shared state, and the
 * methods whose names end in Locked expect the caller to hold it. Slow work such as name lookups
 * runs without mu_, so results are checked against the current state before use. RunHeartbeatWatch
 * sleeps on wake_, which is renewed whenever a plan is applied or released.
 */
#include "helperd/lock.h"

#include <algorithm>

#include "base/text.h"
#include "helperd/platform.h"
#include "helperd/tunnels.h"

namespace helperd {

LockManager::LockManager(std::shared_ptr<Firewall> firewall, std::shared_ptr<LockStore> store, logging::Logger logger,
                         LockOptions opts)
    : firewall_(std::move(firewall)), store_(std::move(store)), logger_(std::move(logger)), opts_(std::move(opts)) {}

// Callers run this before taking mu_, so finding the servers holds up no other request.
std::vector<base::IPAddr> LockManager::readResolvers() const {
  return opts_.resolvers ? opts_.resolvers() : SystemResolvers();
}

base::Result<void> LockManager::Restore() {
  auto saved = store_->Load();
  if (!saved) {
    // An unreadable record may be a lock that was in force: fail closed
    // with nothing but the basics let through, until the client says more.
    logger_.error("saved network lock unreadable; engaging a lock without exceptions", {logging::Error(saved.error())});
    LockPlan closed;
    // Strict keeps the heartbeat watch from releasing this lock; it holds until a request replaces
    // or removes it.
    closed.Strict = true;
    std::lock_guard lock(mu_);
    closed.TunnelInterfaces = serviceTunnels_;
    return applyLocked(closed);
  }
  // No record means no lock was left in force, which is a normal start.
  if (!*saved) return base::ok();
  LockPlan plan = **saved;
  // The servers of the network this run starts on, not of the last one.
  if (plan.AllowDNS) plan.Resolvers = readResolvers();
  std::lock_guard lock(mu_);
  // Applying also restarts the heartbeat period, so the client has the full limit to report in
  // after a restart.
  if (auto r = applyLocked(plan); !r) return r;
  logger_.info("network lock restored from the previous run", {logging::Bool("strict", plan.Strict)});
  return base::ok();
}

// A returned text is a warning, and an empty one means nothing to report. A CodeResolveFailed
// error still leaves the lock in force, so callers must not take each error to mean "not locked".
base::Result<std::string> LockManager::Lock(const base::Context& ctx, const netlock::Policy& policy) {
  std::uint64_t order = 0;
  base::Context superseded = base::Context::background();
  {
    std::lock_guard lock(mu_);
    supersedeLocked();
    // The number tells later whether this request is still the latest: if it got 5 and another
    // then took 6, this one is dropped after its lookups.
    order = ++order_;
    // Copied under mu_, because the next request cancels this context and puts a new one in its
    // place.
    superseded = supersede_;
  }
  // Looked up before the lock is taken: a slow resolver must not hold up
  // heartbeats or an unlock. A later request ends the lookups at once.
  const base::Context resolveCtx = opts_.clock->withTimeout(ctx, ResolveTimeout);
  const base::Subscription stop = superseded.onDone([resolveCtx] { resolveCtx.cancel(); });
  const auto resolved = policy.Resolve(resolveCtx, opts_.lookup);
  resolveCtx.cancel();
  LockPlan plan;
  plan.Endpoints = resolved.policy.Endpoints;
  plan.AllowLAN = policy.AllowLAN;
  plan.AllowDNS = policy.AllowDNS;
  plan.Strict = policy.Strict;
  plan.Devices = policy.Devices;
  if (plan.AllowDNS) plan.Resolvers = readResolvers();

  std::lock_guard lock(mu_);
  // Cancelling the lookups is not enough: they may have finished just before the later request
  // arrived.
  if (order != order_) {
    logger_.info("lock request dropped: a later request came first");
    return base::fail(codedError(CodeSuperseded, "a later lock or unlock request replaced this one"));
  }
  // Last look at the client before the rules change; nothing has been applied yet, so any earlier
  // lock stays as it was.
  if (ctx.done()) {
    logger_.info("lock request dropped: the client went away before the lock engaged");
    return base::fail(codedError(CodeAbandoned, "the client went away before the lock engaged"));
  }
  plan.TunnelInterfaces = serviceTunnels_;
  if (auto r = applyLocked(plan); !r) return base::fail(codedError(CodeLockFailed, r.error().message()));
  // Saved only after the rules are in place, so a failed request does not replace the record of
  // the previous lock.
  saveLocked(plan);
  logger_.info("network lock engaged", {logging::Int("endpoints", static_cast<std::int64_t>(plan.Endpoints.size())),
                                        logging::Bool("allowLAN", plan.AllowLAN),
                                        logging::Bool("allowDNS", plan.AllowDNS), logging::Bool("strict", plan.Strict),
                                        logging::Int("resolvers", static_cast<std::int64_t>(plan.Resolvers.size()))});
  if (!resolved.failed.empty()) {
    std::string hosts;
    for (const auto& h : resolved.failed) hosts += (hosts.empty() ? "" : ", ") + base::quote(h);
    logger_.warn("network lock engaged without the hosts that did not resolve",
                 {logging::String("hosts", hosts), logging::Error(*resolved.error)});
    return base::fail(
        codedError(CodeResolveFailed, "the lock is in force without hosts that did not resolve: " + hosts));
  }
  if (plan.AllowDNS && plan.Resolvers.empty()) {
    logger_.warn("no DNS server found; DNS stays blocked while the network lock holds");
    return std::string("no DNS server found; DNS stays blocked while the network lock holds");
  }
  return std::string();
}

base::Result<void> LockManager::Unlock() {
  std::lock_guard lock(mu_);
  supersedeLocked();
  // Makes a Lock call that is still looking up names drop its result, so it cannot lock again
  // after this unlock.
  ++order_;
  // Runs even when no plan is held, so the firewall is told to remove its rules in that case too.
  if (auto r = releaseLocked("unlock requested"); !r) {
    return base::fail(codedError(CodeUnlockFailed, r.error().message()));
  }
  return base::ok();
}

// Does not wake the watch, which compares the new time with the clock when its current wait runs
// out.
void LockManager::Heartbeat() {
  std::lock_guard lock(mu_);
  lastBeat_ = opts_.clock->steadyNow();
}

void LockManager::Shutdown() {
  std::lock_guard lock(mu_);
  supersedeLocked();
  if (!plan_) return;
  // The saved record stays as well, so Restore can pick the lock up in the next run.
  if (plan_->Strict) {
    logger_.info("service stopping; the strict network lock stays in force");
    return;
  }
  if (auto r = releaseLocked("service stopping"); !r) {
    logger_.error("failed to release the network lock on stop", {logging::Error(r.error())});
  }
}

void LockManager::RulesetChanged() {
  // The check lists the rules, which takes as long as applying them; it
  // runs without the lock so that requests are not held up behind it.
  if (!Current()) return;
  auto intact = firewall_->Intact();
  // A check that failed counts as changed rules, and they are applied again.
  if (intact && *intact) return;
  std::lock_guard lock(mu_);
  if (!plan_) return;  // released meanwhile
  const auto start = std::chrono::steady_clock::now();
  // Calls the firewall directly, since applyLocked would also set lastBeat_ and a rule change by
  // others would then pass for a sign of life from the client.
  auto r = firewall_->Apply(*plan_);
  const auto took = std::chrono::steady_clock::now() - start;
  if (!r) {
    logger_.error("network lock rules were changed and could not be restored", {logging::Error(r.error())});
    return;
  }
  logger_.warn("network lock rules were changed by someone else; restored",
               {logging::Duration("restoreTime", std::chrono::duration_cast<base::Duration>(took))});
}

void LockManager::NetworkChanged() {
  const auto current = Current();
  if (!current) return;
  const std::vector<base::IPAddr> resolvers = current->AllowDNS ? readResolvers() : std::vector<base::IPAddr>{};
  std::lock_guard lock(mu_);
  if (!plan_) return;
  // Starts from the plan as it is now, because it may have been replaced while the servers were
  // read.
  LockPlan plan = *plan_;
  plan.Resolvers = resolvers;
  if (auto r = firewall_->Refresh(plan); !r) {
    logger_.error("failed to update the network lock for a network change", {logging::Error(r.error())});
    return;
  }
  // The refresh runs on each network change, but the record is written only if the plan differs.
  if (plan == *plan_) return;
  plan_ = plan;
  saveLocked(plan);
  logger_.info("network lock updated for new DNS servers",
               {logging::Int("resolvers", static_cast<std::int64_t>(plan.Resolvers.size()))});
  if (plan.Resolvers.empty()) logger_.warn("no DNS server found; DNS stays blocked while the network lock holds");
}

base::Result<void> LockManager::SetServiceTunnels(std::vector<std::string> interfaces) {
  // Sorted and without duplicates, so the comparison below ignores order: "b", "a", "a" becomes
  // "a", "b".
  std::sort(interfaces.begin(), interfaces.end());
  interfaces.erase(std::unique(interfaces.begin(), interfaces.end()), interfaces.end());
  // A name that could not go into a rule is no interface of ours.
  std::erase_if(interfaces, [](const std::string& i) { return !validInterfaceName(i); });
  std::lock_guard lock(mu_);
  // Kept even without a lock, so that the next one includes these tunnels.
  serviceTunnels_ = std::move(interfaces);
  if (!plan_ || plan_->TunnelInterfaces == serviceTunnels_) return base::ok();
  LockPlan plan = *plan_;
  plan.TunnelInterfaces = serviceTunnels_;
  if (auto r = applyLocked(plan); !r) return base::fail(codedError(CodeLockFailed, r.error().message()));
  saveLocked(plan);
  logger_.info("network lock updated for the service's tunnels",
               {logging::Int("tunnels", static_cast<std::int64_t>(serviceTunnels_.size()))});
  return base::ok();
}

// Blocks until ctx ends. Only a lock that is not strict is timed; it is released once the client
// has been quiet for the full limit.
void LockManager::RunHeartbeatWatch(const base::Context& ctx) {
  const base::Duration limit = HeartbeatInterval * MissedHeartbeatsBeforeRelease;
  while (!ctx.done()) {
    base::Context wake = base::Context::background();
    std::optional<base::Duration> remaining;
    {
      std::lock_guard lock(mu_);
      // Copied under mu_: a change made after the mutex is let go cancels this very context, so
      // the wait below does not miss it.
      wake = wake_;
      if (plan_ && !plan_->Strict) {
        const base::Duration quiet = opts_.clock->steadyNow() - lastBeat_;
        if (quiet >= limit) {
          logger_.warn("client heartbeats stopped; releasing the network lock", {logging::Duration("quiet", quiet)});
          if (auto r = releaseLocked("heartbeats stopped"); !r) {
            logger_.error("failed to release the network lock", {logging::Error(r.error())});
            // Try again after another full period rather than spinning.
            lastBeat_ = opts_.clock->steadyNow();
          }
          continue;
        }
        // Were the limit 30 s and the last heartbeat 10 s old, the wait would be 20 s, after which
        // lastBeat_ is looked at again.
        remaining = limit - quiet;
      }
    }
    const base::Subscription stop = ctx.onDone([wake] { wake.cancel(); });
    if (remaining) {
      // Ended once looked at, so a wait that returns early leaves no timer
      // behind.
      const base::Context timer = opts_.clock->withTimeout(wake, *remaining);
      timer.wait();
      timer.cancel();
    } else {
      // Without a lock, or with a strict one, there is nothing to time until the plan changes.
      wake.wait();
    }
  }
}

// Returns a copy that may be outdated at once; callers that go on to change something check plan_
// again under mu_.
std::optional<LockPlan> LockManager::Current() const {
  std::lock_guard lock(mu_);
  return plan_;
}

base::Result<void> LockManager::applyLocked(const LockPlan& plan) {
  if (auto r = firewall_->Apply(plan); !r) return r;
  plan_ = plan;
  // A new plan starts a full heartbeat period, so an old time cannot release it straight away.
  lastBeat_ = opts_.clock->steadyNow();
  wakeWatchLocked();
  return base::ok();
}

void LockManager::saveLocked(const LockPlan& plan) {
  if (auto saved = store_->Save(plan); !saved) {
    logger_.warn("failed to save the network lock; a restart would not restore it", {logging::Error(saved.error())});
  }
}

base::Result<void> LockManager::releaseLocked(std::string_view why) {
  // If the rules cannot be removed, the plan and the record stay, so the state still says locked
  // and a later attempt can retry.
  if (auto r = firewall_->Remove(); !r) return r;
  const bool wasLocked = plan_.has_value();
  plan_.reset();
  if (auto r = store_->Clear(); !r) {
    logger_.warn("failed to clear the saved network lock", {logging::Error(r.error())});
  }
  if (wasLocked) logger_.info("network lock released", {logging::String("reason", std::string(why))});
  wakeWatchLocked();
  return base::ok();
}

void LockManager::wakeWatchLocked() {
  // A cancelled context stays cancelled, so waiters on the old copy are let go and later ones get
  // a fresh context.
  wake_.cancel();
  wake_ = base::Context::background().withCancel();
}

void LockManager::supersedeLocked() {
  // Ends the lookups of the request that holds a copy of this context; the new one is for the
  // request that comes next.
  supersede_.cancel();
  supersede_ = base::Context::background().withCancel();
}

}  // namespace helperd
