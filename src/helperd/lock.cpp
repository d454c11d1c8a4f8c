#include "helperd/lock.h"

#include <algorithm>

#include "helperd/tunnels.h"

namespace helperd {

LockManager::LockManager(std::shared_ptr<Firewall> firewall, std::shared_ptr<LockStore> store, logging::Logger logger,
                         LockOptions opts)
    : firewall_(std::move(firewall)), store_(std::move(store)), logger_(std::move(logger)), opts_(std::move(opts)) {}

base::Result<void> LockManager::Restore() {
  auto saved = store_->Load();
  if (!saved) {
    // An unreadable record may be a lock that was in force: fail closed
    // with nothing but the basics let through, until the client says more.
    logger_.error("saved network lock unreadable; engaging a lock without exceptions", {logging::Error(saved.error())});
    LockPlan closed;
    closed.Strict = true;
    std::lock_guard lock(mu_);
    closed.TunnelInterfaces = tunnelInterfacesLocked();
    return applyLocked(closed);
  }
  if (!*saved) return base::ok();
  std::lock_guard lock(mu_);
  if (auto r = applyLocked(**saved); !r) return r;
  logger_.info("network lock restored from the previous run", {logging::Bool("strict", (*saved)->Strict)});
  return base::ok();
}

base::Result<void> LockManager::Lock(const base::Context& ctx, const netlock::Policy& policy) {
  // Looked up before the lock is taken: a slow resolver must not hold up
  // heartbeats or an unlock.
  const base::Context resolveCtx = opts_.clock->withTimeout(ctx, ResolveTimeout);
  const auto resolved = policy.Resolve(resolveCtx, opts_.lookup);
  resolveCtx.cancel();
  LockPlan plan;
  plan.Endpoints = resolved.policy.Endpoints;
  plan.AllowLAN = policy.AllowLAN;
  plan.AllowDNS = policy.AllowDNS;
  plan.Strict = policy.Strict;

  std::lock_guard lock(mu_);
  plan.TunnelInterfaces = tunnelInterfacesLocked();
  if (auto r = applyLocked(plan); !r) return base::fail(codedError("lock_failed", r.error().message()));
  if (auto saved = store_->Save(plan); !saved) {
    logger_.warn("failed to save the network lock; a restart would not restore it", {logging::Error(saved.error())});
  }
  logger_.info("network lock engaged",
               {logging::Int("endpoints", static_cast<std::int64_t>(plan.Endpoints.size())),
                logging::Bool("allowLAN", plan.AllowLAN), logging::Bool("allowDNS", plan.AllowDNS),
                logging::Bool("strict", plan.Strict)});
  if (resolved.error) {
    logger_.warn("network lock engaged without an endpoint that did not resolve", {logging::Error(*resolved.error)});
    return base::fail(codedError("resolve_failed", resolved.error->message()));
  }
  return base::ok();
}

base::Result<void> LockManager::Unlock() {
  std::lock_guard lock(mu_);
  if (auto r = releaseLocked("unlock requested"); !r)
    return base::fail(codedError("unlock_failed", r.error().message()));
  return base::ok();
}

void LockManager::Heartbeat() {
  std::lock_guard lock(mu_);
  lastBeat_ = opts_.clock->steadyNow();
}

void LockManager::Shutdown() {
  std::lock_guard lock(mu_);
  if (!plan_) return;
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
  if (intact && *intact) return;
  std::lock_guard lock(mu_);
  if (!plan_) return;  // released meanwhile
  const auto start = std::chrono::steady_clock::now();
  auto r = firewall_->Apply(*plan_);
  const auto took = std::chrono::steady_clock::now() - start;
  if (!r) {
    logger_.error("network lock rules were changed and could not be restored", {logging::Error(r.error())});
    return;
  }
  logger_.warn("network lock rules were changed by someone else; restored",
               {logging::Duration("restoreTime", std::chrono::duration_cast<base::Duration>(took))});
}

base::Result<void> LockManager::SetServiceTunnels(std::vector<std::string> interfaces) {
  std::sort(interfaces.begin(), interfaces.end());
  interfaces.erase(std::unique(interfaces.begin(), interfaces.end()), interfaces.end());
  // A name that could not go into a rule is no interface of ours.
  std::erase_if(interfaces, [](const std::string& i) { return i.ends_with('*') || !validInterfacePattern(i); });
  std::lock_guard lock(mu_);
  serviceTunnels_ = std::move(interfaces);
  if (!plan_) return base::ok();
  LockPlan plan = *plan_;
  plan.TunnelInterfaces = tunnelInterfacesLocked();
  if (plan == *plan_) return base::ok();
  if (auto r = applyLocked(plan); !r) return base::fail(codedError("lock_failed", r.error().message()));
  if (auto saved = store_->Save(plan); !saved) {
    logger_.warn("failed to save the network lock; a restart would not restore it", {logging::Error(saved.error())});
  }
  logger_.info("network lock updated for the service's tunnels",
               {logging::Int("tunnels", static_cast<std::int64_t>(serviceTunnels_.size()))});
  return base::ok();
}

void LockManager::RunHeartbeatWatch(const base::Context& ctx) {
  const base::Duration limit = HeartbeatInterval * MissedHeartbeatsBeforeRelease;
  while (!ctx.done()) {
    base::Context wake = base::Context::background();
    std::optional<base::Duration> remaining;
    {
      std::lock_guard lock(mu_);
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
      wake.wait();
    }
  }
}

std::optional<LockPlan> LockManager::Current() const {
  std::lock_guard lock(mu_);
  return plan_;
}

base::Result<void> LockManager::applyLocked(const LockPlan& plan) {
  if (auto r = firewall_->Apply(plan); !r) return r;
  plan_ = plan;
  lastBeat_ = opts_.clock->steadyNow();
  wakeWatchLocked();
  return base::ok();
}

base::Result<void> LockManager::releaseLocked(std::string_view why) {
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

std::vector<std::string> LockManager::tunnelInterfacesLocked() const {
  std::vector<std::string> out = opts_.tunnelInterfaces;
  for (const auto& name : serviceTunnels_) {
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  }
  return out;
}

void LockManager::wakeWatchLocked() {
  wake_.cancel();
  wake_ = base::Context::background().withCancel();
}

}  // namespace helperd
