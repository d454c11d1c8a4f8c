#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "monitor/driver.h"
#include "monitor/system_view.h"
#include "monitor/tunnel_watch.h"
#include "netlock/endpoint.h"
#include "vpnconn/tunnel_helper.h"

namespace monitor {

struct OpenVPNProfileFile {
  std::string path;
  std::string service;  // the service that runs it, empty when none does
};

// A profile name that can name a file: not empty, without "\", "/", ":"
// or "..".
bool validOpenVPNProfileName(std::string_view name);

// The first folder holding name + the folder's extension as a regular
// file; none when no folder does. A folder that may not be searched hides
// what it holds: when no other folder has the profile, that is an error
// (not readable) rather than "not found".
base::Result<std::optional<OpenVPNProfileFile>> openVPNConfigPath(const std::vector<OpenVPNConfigDir>& dirs,
                                                                  const std::string& name);

// The device named by the profile file's last "dev" directive ("tun",
// "tap", "tun3"...); empty when the file cannot be read or names none.
std::string openVPNProfileDevice(const std::string& path);

// Profile names of every folder in order (sorted within a folder, the
// extension matched with exact case); a name seen before, ignoring case,
// is skipped.
std::vector<std::string> listOpenVPNProfiles(const std::vector<OpenVPNConfigDir>& dirs);

// The helper is asked first about a tunnel it may run (its verdict comes
// from the tunnel's traffic); any other tunnel is judged by what the OS
// shows, its data path followed by `deps.watch` where the view offers it.
StatusResult openVPNStatus(const base::Context& ctx, const SystemView& view, const std::string& name,
                           const DriverDeps& deps = {});
StatusResult wireGuardStatus(const base::Context& ctx, const SystemView& view, const std::string& name,
                             const DriverDeps& deps = {});

// The helper's endpoints of a tunnel; empty without a helper or on error.
std::vector<netlock::Endpoint> helperTunnelEndpoints(const base::Context& ctx, const Kind& kind,
                                                     const std::string& name,
                                                     const std::shared_ptr<vpnconn::TunnelHelper>& helper);

// The profile file's remotes, or else the helper's endpoints.
std::vector<netlock::Endpoint> openVPNEndpoints(const base::Context& ctx, const SystemView& view,
                                                const std::string& name,
                                                const std::shared_ptr<vpnconn::TunnelHelper>& helper);

// platformTunnelStatus / platformTunnelEndpoints over a given view.
StatusResult tunnelStatus(const base::Context& ctx, const SystemView& view, const Kind& kind, const std::string& name,
                          const DriverDeps& deps = {});
std::vector<netlock::Endpoint> tunnelEndpoints(const base::Context& ctx, const SystemView& view, const Kind& kind,
                                               const std::string& name,
                                               const std::shared_ptr<vpnconn::TunnelHelper>& helper);

}  // namespace monitor
