#pragma once

#include <string_view>

// Where the Windows VPN runtimes keep what runs a tunnel. The helper
// service puts its tunnels there and the status checks look there, so both
// take the names from here.
namespace vpnrules {

// OpenVPN for Windows: the automatic service runs one OpenVPN process for
// every profile with this extension in its auto-start folder
// (%ProgramFiles%\OpenVPN\config-auto), read when the service starts.
inline constexpr std::string_view OpenVPNAutoService = "OpenVPNService";
inline constexpr std::string_view OpenVPNInstallFolder = "OpenVPN";
inline constexpr std::string_view OpenVPNAutoStartFolder = "config-auto";
inline constexpr std::string_view OpenVPNProfileExtension = ".ovpn";

// WireGuard for Windows runs each tunnel as a service of its own: this
// prefix and the stem of the tunnel's configuration file.
inline constexpr std::string_view WireGuardTunnelServicePrefix = "WireGuardTunnel$";

}  // namespace vpnrules
