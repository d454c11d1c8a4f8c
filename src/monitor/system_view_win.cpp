#include "base/fs.h"
#include "base/known_folders.h"
#include "base/text.h"
#include "monitor/system_view.h"
#include "ras/phonebook_reader.h"

namespace monitor {

namespace {

// The service of OpenVPN for Windows that starts the profiles in its
// config-auto folder, and the services WireGuard for Windows makes, one a
// tunnel, named after it.
constexpr std::string_view kOpenVPNService = "OpenVPNService";
constexpr std::string_view kWireGuardTunnelServicePrefix = "WireGuardTunnel$";

}  // namespace

std::vector<OpenVPNConfigDir> openVPNConfigDirs() {
  std::vector<OpenVPNConfigDir> dirs;
  const std::string programFiles = base::getEnv("ProgramFiles");
  if (!programFiles.empty()) {
    // Profiles here are started by the OpenVPN service.
    dirs.push_back({base::joinPath({programFiles, "OpenVPN", "config-auto"}), ".ovpn", std::string(kOpenVPNService)});
    dirs.push_back({base::joinPath({programFiles, "OpenVPN", "config"}), ".ovpn"});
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
  v.wireGuardServicePrefix = std::string(kWireGuardTunnelServicePrefix);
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
