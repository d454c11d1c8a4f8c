#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "logging/logger.h"
#include "netlock/policy.h"

namespace netlock {

// The current lock policy, or nothing when the network lock is disabled.
using PolicyProvider = std::function<std::optional<Policy>()>;

// How long one request may hold the controller. The helper answers a release
// in well under a second; the bound only matters for a helper that accepts a
// request and never answers, which would otherwise keep every State caller
// (the main window among them) waiting for good.
inline constexpr base::Duration DefaultRequestTimeout = std::chrono::seconds(5);
// The bound of lock requests and of UnlockNow. The helper resolves the allow
// list's host names before it answers a lock, often right after DNS went
// away, so it may wait out a slow resolver; UnlockNow is the release at exit,
// the last chance to lift the lock, and must not be cut short.
inline constexpr base::Duration DefaultLockRequestTimeout = std::chrono::seconds(20);

struct ControllerOptions {
  const base::Clock* clock = &base::systemClock();
  // Releases on a connected report or when the last monitor stops.
  base::Duration requestTimeout = DefaultRequestTimeout;
  // Lock requests and UnlockNow.
  base::Duration lockRequestTimeout = DefaultLockRequestTimeout;
};

// Decides when the network lock is engaged and released: locked while every
// watched profile is down and the lock is enabled, released as soon as one
// is connected again or the last monitor stops, and kept off after the user
// released it by hand until a VPN connection is seen again.
class Controller {
 public:
  Controller(std::shared_ptr<Locker> locker, PolicyProvider cfgProvider, logging::Logger logger,
             ControllerOptions opts = {});

  // One report of a monitor (after every check, and with Stopped set when
  // its loop ends).
  void Observe(const base::Context& ctx, const ProfileState& report);
  // Whether the lock is enabled now, so that reports need the server
  // endpoints it would open.
  bool LockEnabled() const;
  // The state after the last completed decision. Never waits for a helper
  // request in flight.
  LockState State() const;
  // Releases the lock at the user's request and keeps it off until a VPN
  // connection is seen again.
  base::Result<void> UnlockNow(const base::Context& ctx);

 private:
  base::Result<void> lockLocked(const base::Context& ctx, const Policy& policy);
  base::Result<void> unlockLocked(const base::Context& ctx, base::Duration bound);
  std::vector<Endpoint> endpointSetLocked(const Policy& policy) const;
  // The watched profiles' tunnel devices, as last reported.
  std::vector<std::string> devicesLocked() const;
  void setStateLocked(std::string_view s);

  mutable std::mutex mu_;
  std::shared_ptr<Locker> locker_;
  PolicyProvider cfgProvider_;
  logging::Logger logger_;
  std::map<std::string, ProfileState> profileStates_;
  std::map<std::string, std::vector<Endpoint>> cachedEndpoints_;
  std::map<std::string, std::string> cachedDevices_;
  LockState state_{LockUnlocked};
  bool suppressed_ = false;
  // A lock request reached the helper (whatever its outcome) and no release
  // has succeeded since, so a lock may be in force.
  bool lockMayBeInForce_ = false;
  ControllerOptions opts_;
  // Lock order: mu_, then publishedMu_. State() takes only publishedMu_.
  mutable std::mutex publishedMu_;
  LockState published_{LockUnlocked};
};

std::shared_ptr<Controller> NewController(std::shared_ptr<Locker> locker, PolicyProvider cfgProvider,
                                          logging::Logger logger = {}, ControllerOptions opts = {});

}  // namespace netlock
