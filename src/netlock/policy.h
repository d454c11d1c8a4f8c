#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "netlock/endpoint.h"

namespace netlock {

// Lookup of a host name: (ctx, network, host) -> addresses as raw bytes
// (4 bytes for IPv4, 16 for IPv6; other lengths are skipped by Resolve).
// `network` is "ip" for both families.
using IPBytes = std::vector<std::uint8_t>;
using LookupFunc = std::function<base::Result<std::vector<IPBytes>>(const base::Context&, std::string_view network,
                                                                    std::string_view host)>;

// Asks the operating system's resolver for addresses of both families.
base::Result<std::vector<IPBytes>> systemLookup(const base::Context& ctx, std::string_view network,
                                                std::string_view host);

// A policy reduced to address prefixes.
struct ResolvedPolicy {
  std::vector<ResolvedEndpoint> Endpoints;
  bool AllowLAN = false;
  bool AllowDNS = false;
  bool Strict = false;

  bool operator==(const ResolvedPolicy&) const = default;
};

// At most this many devices in a policy.
inline constexpr std::size_t MaxDevices = 8;

// An interface name as the kernel and Windows aliases of tunnels have
// them: 1 to 15 of A-Z a-z 0-9 _ = + . -.
bool isValidDeviceName(std::string_view name);

// What the enforcing side is asked to do while the lock holds.
struct Policy {
  std::vector<Endpoint> Endpoints;  // destinations that stay reachable: VPN servers first
  bool AllowLAN = false;            // local networks stay reachable
  bool AllowDNS = false;            // DNS to the system's resolvers stays possible
  bool Strict = false;              // the lock survives an unexpected end of the program
  // The tunnel devices of the watched profiles ("tun0", "wg-office"):
  // their traffic is the VPN's own and passes, once the enforcing side has
  // seen that each is a tunnel device.
  std::vector<std::string> Devices;

  // At most MaxEndpoints endpoints, each valid, and at most MaxDevices
  // valid device names; the first bad one is named.
  base::Result<void> Validate() const;

  // Turns every endpoint into prefixes, looking host names up with `lookup`
  // (the system resolver when empty), each on its own and all at once: a
  // name that does not resolve drops only its own entry, never the ones
  // after it. `error` describes the first failure, `failed` names every
  // host that did not resolve, in policy order.
  struct ResolveResult {
    ResolvedPolicy policy;
    std::optional<base::Error> error;
    std::vector<std::string> failed;
  };
  ResolveResult Resolve(const base::Context& ctx, const LookupFunc& lookup = {}) const;

  bool operator==(const Policy&) const = default;
};

// One report of the monitor about the profile it watches.
struct ProfileState {
  std::string Profile;
  bool Connected = false;
  bool Stopped = false;             // the monitor for this profile has stopped
  std::vector<Endpoint> Endpoints;  // the profile's VPN servers, as far as known
  std::string Device;               // the profile's tunnel device, when known

  bool operator==(const ProfileState&) const = default;
};

// The lock controller's state.
using LockState = std::string;
inline constexpr std::string_view LockUnlocked = "unlocked";
inline constexpr std::string_view LockLocked = "locked";
inline constexpr std::string_view LockSuppressed = "suppressed";
inline constexpr std::string_view LockUnavailable = "unavailable";

// The enforcing side as the lock controller sees it.
class Locker {
 public:
  virtual ~Locker() = default;
  virtual base::Result<void> Lock(const base::Context& ctx, const Policy& policy) = 0;
  virtual base::Result<void> Unlock(const base::Context& ctx) = 0;
  // Whether a request that failed with `err` got as far as the enforcing
  // side, so that it may have taken effect (a reply that never came, a
  // refusal). Only a failure known to have happened before anything was
  // sent (no helper to reach) answers false.
  virtual bool RequestSent(const base::Error& err) const {
    (void)err;
    return true;
  }
};

}  // namespace netlock
