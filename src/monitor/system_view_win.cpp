#include "base/fs.h"
#include "base/known_folders.h"
#include "base/text.h"
#include "monitor/system_view.h"
#include "monitor/tunnel_status.h"
#include "ras/phonebook_reader.h"

namespace monitor {

std::vector<OpenVPNConfigDir> openVPNConfigDirs() {
  std::vector<OpenVPNConfigDir> dirs;
  const std::string programFiles = base::getEnv("ProgramFiles");
  if (!programFiles.empty()) {
    // Profiles here are started by the OpenVPN service.
    dirs.push_back(
        {base::joinPath({programFiles, "OpenVPN", "config-auto"}), ".ovpn", std::string(kWindowsOpenVPNService)});
    dirs.push_back({base::joinPath({programFiles, "OpenVPN", "config"}), ".ovpn"});
  }
  const std::string home = base::getEnv("USERPROFILE");
  if (!home.empty()) dirs.push_back({base::joinPath({home, "OpenVPN", "config"}), ".ovpn"});
  return dirs;
}

SystemView systemView() {
  SystemView v;
  v.services = systemServiceManager();
  v.adapters = systemAdapterList();
  v.openVPNDirs = openVPNConfigDirs();
  v.wireGuardServicePrefix = std::string(kWindowsWireGuardPrefix);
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
