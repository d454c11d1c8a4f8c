#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netaddr.h"
#include "netlock/endpoint.h"

namespace helperd {

// Everything a lock lets through, reduced to addresses: built from a
// validated, resolved policy and kept (saved to disk) while the lock holds.
struct LockPlan {
  std::vector<netlock::ResolvedEndpoint> Endpoints;  // VPN servers and allow-list entries
  bool AllowLAN = false;
  bool AllowDNS = false;
  bool Strict = false;
  // Interfaces of VPN tunnels, as patterns ("tun*") or exact names (the
  // interfaces of the tunnels this service made, "work"); traffic on them
  // is the VPN's own and passes.
  std::vector<std::string> TunnelInterfaces;

  bool operator==(const LockPlan&) const = default;
};

// The interfaces VPN tunnels get on this system, as patterns with a
// trailing "*": OpenVPN's tun/tap devices and WireGuard's wg devices.
const std::vector<std::string>& DefaultTunnelInterfaces();
// 1 to 15 of A-Z a-z 0-9 _ = + . - (an interface name, as a tunnel name
// makes one), optionally followed by one "*"; nothing that could change the
// meaning of a rule it goes into.
bool validInterfacePattern(std::string_view pattern);

// One function per rule family. A firewall backend implements each for its
// own rule language (nftables on Linux, filters on Windows); EmitRules
// decides which families a plan needs and in which order, so every backend
// lets through exactly the same set. Everything not let through is dropped,
// in both directions and for IPv4 and IPv6 alike.
class RuleSink {
 public:
  virtual ~RuleSink() = default;
  // The host talking to itself.
  virtual void loopback() = 0;
  // Everything on a VPN tunnel interface (name pattern, "*" at the end).
  virtual void tunnelInterface(const std::string& pattern) = 0;
  // DHCPv4 and DHCPv6 client traffic, so the address lease survives.
  virtual void dhcp() = 0;
  // IPv6 router and neighbour discovery on the link; without it an IPv6
  // VPN server behind the gateway cannot be reached.
  virtual void neighbourDiscovery() = 0;
  // One VPN server or allow-list entry: its prefix, port (0: any) and
  // protocol (empty: any), nothing else.
  virtual void endpoint(const netlock::ResolvedEndpoint& e) = 0;
  // DNS (port 53, UDP and TCP) to any address.
  virtual void dnsAllowed() = 0;
  // DNS dropped, placed before the LAN rules so that a resolver on the LAN
  // is not reached through them.
  virtual void dnsBlocked() = 0;
  // One local network prefix (the netlock LAN tables).
  virtual void lan(const base::IPPrefix& prefix) = 0;
};

// Calls the families `plan` needs on `sink`, in rule order.
void EmitRules(const LockPlan& plan, RuleSink& sink);

// The OS firewall as the lock sees it. A backend owns one set of rules of
// its own (a table, a sublayer) and never touches anyone else's.
class Firewall {
 public:
  virtual ~Firewall() = default;
  // Puts `plan` in force, replacing whatever this backend had installed, in
  // one atomic step: there is no moment without rules, and a failure leaves
  // the previous rules in place.
  virtual base::Result<void> Apply(const LockPlan& plan) = 0;
  // Removes this backend's rules; nothing installed is no error.
  virtual base::Result<void> Remove() = 0;
  // Whether the rules last applied are in force unchanged.
  virtual base::Result<bool> Intact() = 0;
};

}  // namespace helperd
