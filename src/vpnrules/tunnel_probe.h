#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/netaddr.h"

namespace vpnrules {

// What a network interface has moved so far, as the system counts it. Any
// process may read these (no privileges): a tunnel's counters show the
// packets that came out of it and went into it, not the tunnel's own
// keep-alives where a userspace program runs it.
struct InterfaceCounters {
  std::uint64_t rxPackets = 0;
  std::uint64_t rxErrors = 0;  // packets that arrived and were refused (a source the tunnel does not route)
  std::uint64_t txPackets = 0;
  // Everything that came out of the tunnel, accepted or not: either shows
  // the peer is there.
  std::uint64_t received() const { return rxPackets + rxErrors; }
};

// The interface's counters in the caller's network namespace; none when
// there is no such interface.
base::Result<std::optional<InterfaceCounters>> readInterfaceCounters(const std::string& ifname);

// The interface's own addresses and the prefixes routed through it (every
// routing table: a default route through a tunnel often lives in a table of
// its own).
struct InterfaceRouting {
  std::vector<base::IPPrefix> addresses;
  std::vector<base::IPPrefix> routed;
};
base::Result<InterfaceRouting> readInterfaceRouting(const std::string& ifname);

// Sends one small UDP datagram out of `ifname` to `target` with a hop limit
// of 1: the peer's side of the tunnel is as far as it goes. Needs no
// privileges.
base::Result<void> sendTunnelProbe(const std::string& ifname, const base::IPAddr& target);

// The probe for a tunnel: its target from the interface's addresses and
// routes, then one datagram. Fails when nothing is routed through it.
base::Result<void> probeTunnel(const std::string& ifname);

}  // namespace vpnrules
