#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "monitor/adapters.h"
#include "monitor/service_manager.h"
#include "monitor/tunnel_watch.h"
#include "netlock/endpoint.h"
#include "ras/ras_profile.h"
#include "vpnconn/connection.h"

namespace monitor {

// An OpenVPN configuration folder, the extension of its profile files and
// the service that runs them.
struct OpenVPNConfigDir {
  std::string path;
  std::string ext;  // ".ovpn"; ".conf" in the folders under /etc/openvpn on Linux
  // Empty when the user starts the profiles; a service name
  // ("OpenVPNService"); or a systemd template ("openvpn-client@.service")
  // whose instance is the profile name.
  std::string service;

  bool operator==(const OpenVPNConfigDir&) const = default;
};

// The service that runs `profile` from `dir`, empty when none does.
std::string openVPNServiceFor(const OpenVPNConfigDir& dir, const std::string& profile);

// What the tunnel drivers and profile discovery read from the OS. The
// platform's view comes from NewPlatformSystemView(); tests assemble their own.
struct SystemView {
  std::shared_ptr<ServiceManager> services;
  std::shared_ptr<AdapterList> adapters;
  // In lookup order.
  std::vector<OpenVPNConfigDir> openVPNDirs;
  // Linux: the tunnel is the device the profile's "dev" directive names (or
  // one OpenVPN creates). Windows: any adapter named or described as
  // OpenVPN's.
  bool openVPNDeviceFromProfile = false;
  // Tunnel services are this prefix, the tunnel name and this suffix:
  // "WireGuardTunnel$NAME" on Windows, "wg-quick@NAME.service" on Linux (the
  // explicit type keeps a tunnel named "home.path" from naming a path unit).
  std::string wireGuardServicePrefix;
  std::string wireGuardServiceSuffix;
  // Linux: a tunnel is connected while its interface is up. A wg-quick unit
  // stays active after the interface is gone and `wg-quick up` leaves no
  // unit at all, so the unit can only veto, when it failed. On Windows the
  // tunnel service is the tunnel.
  bool wireGuardByInterface = false;
  // A tunnel the helper service runs is up when the service says so: it
  // reads what only an administrator may (a WireGuard peer's counters and
  // handshakes, OpenVPN's management interface). Any other tunnel is judged
  // by what the OS shows the user.
  bool tunnelsFromHelper = false;
  // A tunnel device's counters (none when there is no such device) and one
  // probe into it, for the data path of the user's own tunnels (Linux: the
  // device's name; Windows: the adapter's alias). Empty where the platform
  // offers neither.
  std::function<base::Result<std::optional<TunnelCounters>>(const std::string& device)> tunnelCounters;
  std::function<bool(const std::string& device)> probeTunnel;
  // Every RAS-like profile, in the OS's order; never fails.
  std::function<std::vector<ras::RasProfile>(const base::Context&)> rasProfiles;
  // The server endpoints of the named RAS-like profile (matched ignoring
  // case); empty when unknown.
  std::function<std::vector<netlock::Endpoint>(const base::Context&, const std::string& name)> rasEndpoints;
};

// The platform's OpenVPN configuration folders, in lookup order.
std::vector<OpenVPNConfigDir> openVPNConfigDirs();

// The platform's view, with the real service manager, adapters, folders
// and profiles.
SystemView NewPlatformSystemView();

}  // namespace monitor
