#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "netlock/endpoint.h"
#include "vpnconn/tunnel_helper.h"

namespace monitor {

// How a profile is watched.
using Kind = std::string;
inline constexpr std::string_view KindRAS = "ras";
inline constexpr std::string_view KindOpenVPN = "openvpn";
inline constexpr std::string_view KindWireGuard = "wireguard";

// A driver's verdict. Drivers turn every expected condition into a verdict
// with details; `err` is set only when a mechanism itself failed, and then
// `connected` is false.
struct StatusResult {
  bool connected = false;
  std::string details;
  std::optional<base::Error> err;
  // The tunnel device the profile runs on, when the driver knows its name:
  // the network lock lets it through while it holds.
  std::string device;
};

// Answers the two questions the monitor asks about a profile. Drivers are
// stateless; a new one is made for every call.
class Driver {
 public:
  virtual ~Driver() = default;
  virtual base::Result<std::vector<netlock::Endpoint>> Endpoints(const base::Context& ctx, const config::Config& cfg,
                                                                 const std::string& name) = 0;
  virtual StatusResult Status(const base::Context& ctx, const config::Config& cfg, const std::string& name) = 0;
};

class TunnelWatch;

struct DriverDeps {
  std::shared_ptr<vpnconn::TunnelHelper> helper;  // may be absent
  // The data path of the user's own tunnels, kept from check to check by
  // the monitor (drivers themselves keep nothing); absent: not judged.
  std::shared_ptr<TunnelWatch> watch;
  const base::Clock* clock = &base::systemClock();
  // How long a check waits for the helper service: a helper that hangs
  // must not stall the watch loop. It answers from what it already knows.
  base::Duration helperLimit = std::chrono::seconds(5);
};

// ras -> nativeDriver; openvpn, wireguard -> tunnelDriver; anything else ->
// unavailableDriver.
std::unique_ptr<Driver> selectDriver(const Kind& kind, const DriverDeps& deps);

// The seam the monitor uses to get drivers; tests substitute their own.
using DriverFactory = std::function<std::unique_ptr<Driver>(const Kind&, const DriverDeps&)>;

// RAS entries: is the entry among the active connections (rasdial on
// Windows, NetworkManager's active VPN connections on Linux)?
StatusResult platformStatus(const base::Context& ctx, const std::string& name, const config::Config& cfg);

// The server endpoints of a RAS entry from the system's profiles; never fails.
std::vector<netlock::Endpoint> platformEndpoints(const base::Context& ctx, const std::string& name);

// OpenVPN and WireGuard tunnels.
StatusResult platformTunnelStatus(const base::Context& ctx, const Kind& kind, const std::string& name,
                                  const DriverDeps& deps);
std::vector<netlock::Endpoint> platformTunnelEndpoints(const base::Context& ctx, const Kind& kind,
                                                       const std::string& name,
                                                       const std::shared_ptr<vpnconn::TunnelHelper>& helper);

// The name of the tool that lists active RAS connections, as the details
// texts show it: "rasdial" on Windows, "nmcli" on Linux.
const char* rasToolName();

// Reads the active-connection listing the way the status check needs it.
// `runError` is the listing program's failure, if any.
StatusResult interpretRasListing(const std::string& name, const std::string& output,
                                 const std::optional<base::Error>& runError);

// Runs the platform's listing of active RAS-like connections (bounded by
// 10 seconds) and returns its text, one connection per line.
struct RasListing {
  std::string output;
  std::optional<base::Error> error;
};
RasListing listActiveRasConnections(const base::Context& ctx);

}  // namespace monitor
