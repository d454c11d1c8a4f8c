/*
 * Assembles the Linux view that the tunnel drivers read: systemd units, network adapters, OpenVPN
 * folders, interface counters and NetworkManager profiles. Building it fills in settings and
 * callbacks; the counters, probes and profiles are read when a driver invokes the matching
 * callback.
 */
#include "base/known_folders.h"
#include "monitor/system_view.h"
#include "ras/nm_profiles.h"
#include "vpnrules/tunnel_probe.h"

namespace monitor {

std::vector<OpenVPNConfigDir> openVPNConfigDirs() {
  // Profiles run by the openvpn-client@ units first, then those of the
  // older one-folder layout run by openvpn@ units (both end in ".conf"),
  // then the user's own folder of .ovpn files.
  std::vector<OpenVPNConfigDir> dirs{{"/etc/openvpn/client", ".conf", "openvpn-client@.service"},
                                     {"/etc/openvpn", ".conf", "openvpn@.service"}};
  const std::string config = base::userConfigDir();
  // Without a config folder the path would become "/openvpn" at the root, so the entry is left
  // out.
  if (!config.empty()) dirs.push_back({config + "/openvpn", ".ovpn", ""});
  return dirs;
}

SystemView NewPlatformSystemView() {
  SystemView v;
  v.services = NewPlatformServiceManager();
  v.adapters = NewPlatformAdapterList();
  v.openVPNDirs = openVPNConfigDirs();
  v.openVPNDeviceFromProfile = true;
  v.wireGuardServicePrefix = "wg-quick@";
  v.wireGuardServiceSuffix = ".service";
  v.wireGuardByInterface = true;
  v.tunnelsFromHelper = true;
  v.tunnelCounters = [](const std::string& device) -> base::Result<std::optional<TunnelCounters>> {
    auto c = vpnrules::readInterfaceCounters(device);
    if (!c) return base::fail(c.error());
    // No such device is a success holding nothing, kept apart from a failed read.
    if (!*c) return std::optional<TunnelCounters>{};
    return std::optional<TunnelCounters>{TunnelCounters{(*c)->received(), (*c)->txPackets}};
  };
  v.probeTunnel = [](const std::string& device) { return vpnrules::probeTunnel(device).has_value(); };
  // Both callbacks share this object and keep it alive in every copy of the view.
  const auto nm = std::make_shared<ras::NetworkManagerProfiles>(base::execRunner());
  v.rasProfiles = [nm](const base::Context& ctx) { return nm->List(ctx); };
  v.rasEndpoints = [nm](const base::Context& ctx, const std::string& name) { return nm->Endpoints(ctx, name); };
  return v;
}

}  // namespace monitor
