#pragma once

// Windows only: tunnels run by the VPN runtimes' own services, and the seam
// between the tunnel logic and the Service Control Manager, the runtimes'
// programs and the adapter list (tests put fakes there).

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/netaddr.h"
#include "certstore/certstore.h"
#include "helperd/openvpn_management.h"
#include "helperd/tunnels.h"
#include "logging/logger.h"
#include "vpnrules/windows_runtimes.h"

namespace helperd::win {

// The runtimes' services (the status checks look for the same ones).
inline constexpr std::string_view OpenVPNServiceName = vpnrules::OpenVPNAutoService;
inline constexpr std::string_view WireGuardServicePrefix = vpnrules::WireGuardTunnelServicePrefix;

enum class ServiceState { NotInstalled, Stopped, Running, Pending };

class TunnelRuntime {
 public:
  virtual ~TunnelRuntime() = default;
  virtual base::Result<ServiceState> Query(const std::string& service) = 0;
  // The command line the Service Control Manager starts for the service;
  // none when there is no such service.
  virtual base::Result<std::optional<std::string>> Command(const std::string& service) = 0;
  // Starts the service and waits (bounded) until it runs or stops again.
  virtual base::Result<void> Start(const std::string& service) = 0;
  // Stops the service and waits (bounded); one not running is no error.
  virtual base::Result<void> Stop(const std::string& service) = 0;
  // Runs a program to its end (bounded); fails unless it exits with 0. The
  // arguments never hold a secret: they name files and tunnels.
  virtual base::Result<void> Run(const std::filesystem::path& program, const std::vector<std::string>& args) = 0;
  // Whether an adapter of OpenVPN's (friendly name beginning with "openvpn",
  // or a description naming "openvpn" or "tap-windows") is up.
  virtual base::Result<bool> OpenVPNAdapterUp() = 0;
  // OpenVPN's adapters, up or not, by name: the alias when it is a valid
  // interface name, else wfp::InterfaceIndexName of the adapter (the
  // runtime's default aliases, "OpenVPN Wintun", have a blank).
  virtual std::vector<std::string> OpenVPNAdapters() { return {}; }
  // Runs a program to its end (bounded) and returns what it printed; fails
  // unless it exits with 0 (`wg.exe show NAME dump`).
  virtual base::Result<std::string> Output(const std::filesystem::path& program,
                                           const std::vector<std::string>& args) = 0;
  // One small datagram with a hop limit of 1 out of the adapter of this
  // alias (a WireGuard tunnel's adapter is named after the tunnel).
  virtual base::Result<void> Probe(const std::string& adapterAlias, const base::IPAddr& target) = 0;
  // A TCP port on 127.0.0.1 that nothing listens on now.
  virtual base::Result<std::uint16_t> FreeLocalPort() = 0;
};

// The real calls.
std::shared_ptr<TunnelRuntime> NewTunnelRuntime();

struct WindowsTunnelOptions {
  // This service's tunnel folders (LocalSystem and Administrators only).
  std::filesystem::path root;
  // OpenVPN's config-auto folder, where the service puts the file that makes
  // OpenVPNService run a tunnel.
  std::filesystem::path openVPNAutoDir;
  std::filesystem::path wireGuardExe;  // wireguard.exe
  // wg.exe, beside it: reads a tunnel's counters and handshakes.
  std::filesystem::path wgExe;
  std::shared_ptr<TunnelRuntime> runtime;
  // Reaches OpenVPN's management interface; the real sockets when empty.
  ManagementDialer dialManagement;
  // What the tunnels' silences are measured on.
  const base::Clock* clock = &base::systemClock();
  // The machine certificate store; the system stores when null.
  std::shared_ptr<certstore::Stores> certs;
  logging::Logger logger;
};

// The defaults under %ProgramData% and %ProgramFiles%.
WindowsTunnelOptions DefaultWindowsTunnelOptions();

std::shared_ptr<TunnelOps> NewWindowsTunnels(WindowsTunnelOptions opts);

// Security descriptors (SDDL) of what the service writes outside its own
// folder: the config-auto file names the tunnel's configuration and holds
// no secret, so users may read it (the status check does); only LocalSystem
// and Administrators may change it.
std::string AutoStartFileSDDL();

}  // namespace helperd::win
