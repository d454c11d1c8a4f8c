#include "helperd/firewall.h"

namespace helperd {

const std::vector<std::string>& DefaultTunnelInterfaces() {
  static const std::vector<std::string> patterns{"tun*", "tap*", "wg*"};
  return patterns;
}

bool validInterfacePattern(std::string_view pattern) {
  if (pattern.ends_with('*')) pattern.remove_suffix(1);
  if (pattern.empty() || pattern.size() > 15) return false;
  for (const char c : pattern) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '=' || c == '+' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

void EmitRules(const LockPlan& plan, RuleSink& sink) {
  sink.loopback();
  for (const auto& pattern : plan.TunnelInterfaces) {
    if (validInterfacePattern(pattern)) sink.tunnelInterface(pattern);
  }
  sink.dhcp();
  sink.neighbourDiscovery();
  // Explicit entries come before the DNS and LAN rules: a VPN server on
  // port 53 or an allow-list entry inside a LAN range stays reachable.
  for (const auto& e : plan.Endpoints) sink.endpoint(e);
  if (plan.AllowDNS) {
    sink.dnsAllowed();
  } else if (plan.AllowLAN) {
    sink.dnsBlocked();
  }
  if (plan.AllowLAN) {
    for (const auto& p : netlock::LocalNetworksV4()) sink.lan(p);
    for (const auto& p : netlock::LocalNetworksV6()) sink.lan(p);
  }
}

}  // namespace helperd
