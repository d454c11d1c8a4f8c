#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netaddr.h"
#include "netlock/endpoint.h"

namespace helperd {

// Everything a lock lets through, reduced to addresses and names: built
// from a validated, resolved policy and kept (saved to disk) while the lock
// holds.
struct LockPlan {
  std::vector<netlock::ResolvedEndpoint> Endpoints;  // VPN servers first, then allow-list entries
  bool AllowLAN = false;
  bool AllowDNS = false;
  bool Strict = false;
  // The resolvers the system uses, read when the lock was applied and
  // again whenever the network changes; with AllowDNS the only addresses
  // port 53 may reach.
  std::vector<base::IPAddr> Resolvers;
  // The device of the watched profile, as the client named it in the lock
  // request.
  std::vector<std::string> Devices;
  // The interfaces of the tunnels this service runs now.
  std::vector<std::string> TunnelInterfaces;

  bool operator==(const LockPlan&) const = default;
};

// 1 to 15 of A-Z a-z 0-9 _ = + . - (an interface name as the kernel and a
// tunnel name make one); nothing that could change the meaning of a rule
// it goes into.
bool validInterfaceName(std::string_view name);

// A tunnel interface the lock lets through: its name and the OS's own
// identity of the device (the interface index on Linux, the LUID on
// Windows), found when the rules are built.
struct TunnelDevice {
  std::string name;
  std::uint64_t id = 0;
  bool operator==(const TunnelDevice&) const = default;
};

// The device named `name` when it exists and is a tunnel by what it is (a
// tun/tap, WireGuard or PPP device on Linux, a virtual adapter on Windows);
// nothing otherwise, so a network card renamed to a tunnel's name gets no
// exemption.
using TunnelDeviceLookup = std::function<std::optional<TunnelDevice>(std::string_view name)>;

// The tunnel devices of `plan` (its devices, then its tunnels' interfaces)
// that `lookup` vouches for, each once.
std::vector<TunnelDevice> TunnelDevicesOf(const LockPlan& plan, const TunnelDeviceLookup& lookup);

// One function per rule family. A firewall backend implements each for its
// own rule language (nftables on Linux, filters on Windows); EmitRules
// decides which families a plan needs and in which order, so every backend
// lets through exactly the same set. Everything not let through is dropped,
// in every direction and for IPv4 and IPv6 alike. Nothing arrives that this
// machine did not ask for: replies are let in only for connections opened
// through an allowed rule (connection tracking, the ALE flow on Windows),
// and the only new inbound traffic is DHCP replies, neighbour discovery,
// the tunnels' own and, with AllowLAN, the LAN's.
class RuleSink {
 public:
  virtual ~RuleSink() = default;
  // The host talking to itself.
  virtual void loopback() = 0;
  // Everything on one VPN tunnel device; forwarded traffic only into the
  // tunnel and its replies back.
  virtual void tunnelInterface(const TunnelDevice& device) = 0;
  // DHCPv4 and DHCPv6 client traffic, so the address lease survives.
  virtual void dhcp() = 0;
  // IPv6 router and neighbour discovery on the link; without it an IPv6
  // VPN server behind the gateway cannot be reached.
  virtual void neighbourDiscovery() = 0;
  // One destination: its prefix, port (0: any) and protocol (empty: any;
  // with a port, TCP and UDP). Outbound and forwarded traffic to it, and
  // the replies of those connections.
  virtual void endpoint(const netlock::ResolvedEndpoint& e) = 0;
  // DNS (port 53) to any other address dropped, placed before the LAN
  // rules so that a resolver on the LAN is not reached through them.
  virtual void dnsBlocked() = 0;
  // The local networks (the netlock LAN tables, both families): traffic
  // between this machine and them both ways, and forwarded traffic from
  // one LAN address to another only.
  virtual void lan(const std::vector<base::IPPrefix>& prefixes) = 0;
};

// Calls the families `plan` needs on `sink`, in rule order.
void EmitRules(const LockPlan& plan, const std::vector<TunnelDevice>& tunnels, RuleSink& sink);

// The OS firewall as the lock sees it. A backend owns one set of rules of
// its own (a table, a sublayer) and never touches anyone else's.
class Firewall {
 public:
  virtual ~Firewall() = default;
  // Puts `plan` in force, replacing whatever this backend had installed, in
  // one atomic step that never lets through what neither the old nor the
  // new rules allow: the blocking part (base chains, the block filters)
  // stays in place while the lock is held, only what it lets through is
  // replaced. A failure leaves the previous rules in place.
  virtual base::Result<void> Apply(const LockPlan& plan) = 0;
  // Like Apply, but does nothing when the rules `plan` gives now (its
  // devices looked up again) are the ones in force: called whenever the
  // network changes.
  virtual base::Result<void> Refresh(const LockPlan& plan) { return Apply(plan); }
  // Removes this backend's rules; nothing installed is no error.
  virtual base::Result<void> Remove() = 0;
  // Whether the rules last applied are in force unchanged.
  virtual base::Result<bool> Intact() = 0;
};

}  // namespace helperd
