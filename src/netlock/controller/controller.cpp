#include "netlock/controller/controller.h"

#include <algorithm>

namespace netlock {

Controller::Controller(std::shared_ptr<Locker> locker, PolicyProvider cfgProvider, logging::Logger logger,
                       ControllerOptions opts)
    : locker_(std::move(locker)), cfgProvider_(std::move(cfgProvider)), logger_(std::move(logger)), opts_(opts) {
  if (opts_.clock == nullptr) opts_.clock = &base::systemClock();
}

std::shared_ptr<Controller> NewController(std::shared_ptr<Locker> locker, PolicyProvider cfgProvider,
                                          logging::Logger logger, ControllerOptions opts) {
  return std::make_shared<Controller>(std::move(locker), std::move(cfgProvider), std::move(logger), opts);
}

// Requests are made while mu_ is held, so each one is bounded even when the
// caller's context never ends.
base::Result<void> Controller::lockLocked(const base::Context& ctx, const Policy& policy) {
  if (!locker_) {
    lockMayBeInForce_ = true;
    return base::ok();
  }
  const base::Context bounded = opts_.clock->withTimeout(ctx, opts_.lockRequestTimeout);
  auto r = locker_->Lock(bounded, policy);
  bounded.cancel();
  if (r || locker_->RequestSent(r.error())) lockMayBeInForce_ = true;
  return r;
}

base::Result<void> Controller::unlockLocked(const base::Context& ctx, base::Duration bound) {
  if (!locker_) {
    lockMayBeInForce_ = false;
    return base::ok();
  }
  const base::Context bounded = opts_.clock->withTimeout(ctx, bound);
  auto r = locker_->Unlock(bounded);
  bounded.cancel();
  if (r) lockMayBeInForce_ = false;
  return r;
}

std::vector<Endpoint> Controller::endpointSetLocked(const Policy& policy) const {
  std::vector<Endpoint> out;
  auto add = [&out](const std::vector<Endpoint>& list) {
    for (const auto& e : list) {
      if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(e);
    }
  };
  // The VPN servers come first: the helper looks names up in this order,
  // so the servers do not wait behind a long allow list.
  for (const auto& [profile, report] : profileStates_) {
    if (!report.Endpoints.empty()) {
      add(report.Endpoints);
    } else if (auto it = cachedEndpoints_.find(profile); it != cachedEndpoints_.end()) {
      add(it->second);
    }
  }
  add(policy.Endpoints);
  return out;
}

std::vector<std::string> Controller::devicesLocked() const {
  std::vector<std::string> out;
  for (const auto& [profile, report] : profileStates_) {
    std::string device = report.Device;
    if (device.empty()) {
      if (auto it = cachedDevices_.find(profile); it != cachedDevices_.end()) device = it->second;
    }
    if (device.empty() || !isValidDeviceName(device) || out.size() >= MaxDevices) continue;
    if (std::find(out.begin(), out.end(), device) == out.end()) out.push_back(device);
  }
  return out;
}

void Controller::Observe(const base::Context& ctx, const ProfileState& report) {
  std::lock_guard lock(mu_);

  if (report.Stopped) {
    profileStates_.erase(report.Profile);
    if (!profileStates_.empty()) return;
    // Whatever the state: a failed lock or release may have left the lock
    // in force, and nothing will release it once monitoring has stopped.
    if (lockMayBeInForce_) {
      if (auto r = unlockLocked(ctx, opts_.requestTimeout); !r) {
        logger_.error("failed to release network lock on stop", {logging::Error(r.error())});
        setStateLocked(LockUnavailable);
        return;
      }
      logger_.info("network lock released (monitoring stopped)");
    }
    setStateLocked(LockUnlocked);
    suppressed_ = false;
    return;
  }

  profileStates_[report.Profile] = report;
  if (report.Connected && !report.Endpoints.empty()) cachedEndpoints_[report.Profile] = report.Endpoints;
  if (!report.Device.empty()) cachedDevices_[report.Profile] = report.Device;

  const bool anyConnected = std::any_of(profileStates_.begin(), profileStates_.end(),
                                        [](const auto& entry) { return entry.second.Connected; });
  if (anyConnected) {
    suppressed_ = false;
    // From "unavailable" only a lock request that reached the helper can
    // have left something to release; without this a missing helper would
    // get a failing release at every check.
    if (state_ == LockLocked || state_ == LockSuppressed || (state_ == LockUnavailable && lockMayBeInForce_)) {
      if (auto r = unlockLocked(ctx, opts_.requestTimeout); !r) {
        logger_.error("failed to release network lock on reconnect", {logging::Error(r.error())});
        setStateLocked(LockUnavailable);
        return;
      }
      logger_.info("network lock released (VPN connected)");
    }
    setStateLocked(LockUnlocked);
    return;
  }

  if (suppressed_) {
    setStateLocked(LockSuppressed);
    return;
  }
  if (state_ == LockLocked) return;
  const std::optional<Policy> policy = cfgProvider_ ? cfgProvider_() : std::nullopt;
  if (!policy) return;
  const Policy request{
      .Endpoints = endpointSetLocked(*policy),
      .AllowLAN = policy->AllowLAN,
      .AllowDNS = policy->AllowDNS,
      .Strict = policy->Strict,
      .Devices = devicesLocked(),
  };
  if (auto r = lockLocked(ctx, request); !r) {
    logger_.error("failed to engage network lock", {logging::Error(r.error())});
    setStateLocked(LockUnavailable);
    return;
  }
  setStateLocked(LockLocked);
  logger_.info("network lock engaged (all VPN profiles disconnected)");
}

bool Controller::LockEnabled() const {
  return cfgProvider_ && cfgProvider_().has_value();
}

// Reads the published copy, not state_: mu_ is held for the whole of a
// helper request (up to the lock request bound), and the main window asks
// for the state on its user-interface thread.
LockState Controller::State() const {
  std::lock_guard lock(publishedMu_);
  return published_;
}

void Controller::setStateLocked(std::string_view s) {
  state_ = LockState(s);
  std::lock_guard lock(publishedMu_);
  published_ = state_;
}

base::Result<void> Controller::UnlockNow(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  suppressed_ = true;
  if (auto r = unlockLocked(ctx, opts_.lockRequestTimeout); !r) {
    logger_.error("failed to release network lock on UnlockNow", {logging::Error(r.error())});
    setStateLocked(LockUnavailable);
    return r;
  }
  setStateLocked(LockSuppressed);
  logger_.info("network lock released manually (suppressed until next VPN connection)");
  return base::ok();
}

}  // namespace netlock
