#include "base/fs.h"
#include "base/known_folders.h"
#include "base/text.h"
#include "monitor/system_view.h"
#include "ras/phonebook_reader.h"
#include "vpnrules/tunnel_probe.h"
#include "vpnrules/windows_runtimes.h"

namespace monitor {

std::vector<OpenVPNConfigDir> openVPNConfigDirs() {
  std::vector<OpenVPNConfigDir> dirs;
  const std::string programFiles = base::getEnv("ProgramFiles");
  if (!programFiles.empty()) {
    // Profiles here are started by the OpenVPN service; the helper service
    // starts its OpenVPN tunnels by putting a profile here.
    dirs.push_back({base::joinPath({programFiles, std::string(vpnrules::OpenVPNInstallFolder),
                                    std::string(vpnrules::OpenVPNAutoStartFolder)}),
                    std::string(vpnrules::OpenVPNProfileExtension), std::string(vpnrules::OpenVPNAutoService)});
    dirs.push_back({base::joinPath({programFiles, std::string(vpnrules::OpenVPNInstallFolder), "config"}),
                    std::string(vpnrules::OpenVPNProfileExtension)});
  }
  const std::string home = base::getEnv("USERPROFILE");
  if (!home.empty()) dirs.push_back({base::joinPath({home, "OpenVPN", "config"}), ".ovpn"});
  return dirs;
}

SystemView NewPlatformSystemView() {
  SystemView v;
  v.services = NewPlatformServiceManager();
  v.adapters = NewPlatformAdapterList();
  v.openVPNDirs = openVPNConfigDirs();
  // The helper service's WireGuard tunnels are such services too; the
  // helper judges its own tunnels by their traffic (it reads the tunnel
  // service's counters); any other is judged by its adapter's traffic.
  v.wireGuardServicePrefix = std::string(vpnrules::WireGuardTunnelServicePrefix);
  v.tunnelsFromHelper = true;
  // The user's own tunnels: the adapter's counters and a probe, as on Linux.
  v.tunnelCounters = [](const std::string& alias) -> base::Result<std::optional<TunnelCounters>> {
    auto c = vpnrules::readInterfaceCounters(alias);
    if (!c) return base::fail(c.error());
    if (!*c) return std::optional<TunnelCounters>{};
    return std::optional<TunnelCounters>{TunnelCounters{(*c)->received(), (*c)->txPackets}};
  };
  v.probeTunnel = [](const std::string& alias) { return vpnrules::probeTunnel(alias).has_value(); };
  v.rasProfiles = [](const base::Context&) {
    std::vector<ras::RasProfile> out;
    for (const auto& e : ras::phonebookEntries(ras::phonebookPaths()))
      out.push_back({e.Name, ras::typeForStrategy(e.VpnStrategy)});
    return out;
  };
  v.rasEndpoints = [](const base::Context&, const std::string& name) -> std::vector<netlock::Endpoint> {
    const std::string_view wanted = base::trimSpace(name);
    for (const auto& e : ras::phonebookEntries(ras::phonebookPaths())) {
      if (base::equalFold(e.Name, wanted)) return ras::rasEndpoints(e.PhoneNumber, e.VpnStrategy);
    }
    return {};
  };
  return v;
}

}  // namespace monitor
