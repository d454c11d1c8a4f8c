#include "helperd/firewall.h"

#include <algorithm>

namespace helperd {

bool validInterfaceName(std::string_view name) {
  if (name.empty() || name.size() > 15) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '=' ||
           c == '+' || c == '.' || c == '-';
  });
}

std::vector<TunnelDevice> TunnelDevicesOf(const LockPlan& plan, const TunnelDeviceLookup& lookup) {
  std::vector<TunnelDevice> out;
  if (!lookup) return out;
  for (const auto* names : {&plan.Devices, &plan.TunnelInterfaces}) {
    for (const auto& name : *names) {
      if (!validInterfaceName(name)) continue;
      auto dev = lookup(name);
      if (!dev) continue;
      const bool seen = std::any_of(out.begin(), out.end(), [&](const TunnelDevice& d) { return d.id == dev->id; });
      if (!seen) out.push_back(std::move(*dev));
    }
  }
  return out;
}

void EmitRules(const LockPlan& plan, const std::vector<TunnelDevice>& tunnels, RuleSink& sink) {
  sink.loopback();
  for (const auto& t : tunnels) sink.tunnelInterface(t);
  sink.dhcp();
  sink.neighbourDiscovery();
  // Explicit entries come before the DNS and LAN rules: a VPN server on
  // port 53 or an allow-list entry inside a LAN range stays reachable.
  for (const auto& e : plan.Endpoints) sink.endpoint(e);
  if (plan.AllowDNS) {
    for (const auto& r : plan.Resolvers) {
      base::IPAddr a = r.withoutZone();
      const int bits = a.bitLen();
      sink.endpoint(netlock::ResolvedEndpoint{base::IPPrefix{std::move(a), bits}, 53, ""});
    }
  }
  if (plan.AllowLAN) {
    sink.dnsBlocked();
    std::vector<base::IPPrefix> lan = netlock::LocalNetworksV4();
    const auto& v6 = netlock::LocalNetworksV6();
    lan.insert(lan.end(), v6.begin(), v6.end());
    sink.lan(lan);
  }
}

}  // namespace helperd
