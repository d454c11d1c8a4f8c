/*
 * Reads the interface's routing afresh, picks a target from it and sends one datagram, stopping at
 * the first step that fails.
 */
#include "vpnrules/tunnel_probe.h"

#include "vpnrules/datapath.h"

namespace vpnrules {

base::Result<void> probeTunnel(const std::string& ifname) {
  auto routing = readInterfaceRouting(ifname);
  if (!routing) return base::fail(routing.error());
  const auto target = probeTarget(routing->addresses, routing->routed);
  if (!target) return base::fail("nothing is routed through " + ifname);
  return sendTunnelProbe(ifname, *target);
}

}  // namespace vpnrules
