#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "ipc/tunnel_spec.h"
#include "netlock/endpoint.h"

namespace helperd {

// One file of a tunnel's folder. Every file of a tunnel's folder is
// readable by the service alone, since most of them hold key material.
// Content is wiped when a file goes, copies included: it holds keys and
// passwords until it is written.
struct TunnelFile {
  std::string Name;  // a plain file name inside the tunnel's folder
  std::string Content;

  ~TunnelFile() { base::wipe(Content); }

  bool operator==(const TunnelFile&) const = default;
};

// File names inside a tunnel's folder.
inline constexpr std::string_view OpenVPNConfigFile = "openvpn.conf";
inline constexpr std::string_view OpenVPNAuthFile = "auth.txt";
inline constexpr std::string_view WireGuardConfigFile = "wg.conf";
// OpenVPN's management interface: a Unix socket in the tunnel's folder on
// Linux; on Windows 127.0.0.1 with the password this file holds.
inline constexpr std::string_view OpenVPNManagementSocket = "mgmt.sock";
inline constexpr std::string_view OpenVPNManagementPasswordFile = "mgmt.pw";

// The OpenVPN configuration of a checked spec, made from its structured
// fields alone: a fixed set of directives, the extra directives of the
// allow list, and the key material as inline blocks. Every inline secret is
// checked to be armour and nothing else, the user name and password go to a
// file of their own (never into the configuration, never on a command
// line), no script may run and nothing is written outside `folder`, the
// tunnel's own folder (an absolute path: "/..." or, for Windows, "C:/..."
// with forward slashes, which OpenVPN reads without escapes).
// `OpenVPNConfigFile` comes first.
//
// The device: on Linux the service names it after the tunnel (status and
// the lock look for it by name); OpenVPN for Windows picks one of its own
// adapters, so there only the kind ("tun", "tap") is written.
//
// The management interface, through which the service follows the
// connection (its state changes and the bytes from the server): on Linux
// the Unix socket `OpenVPNManagementSocket` in the folder, which only the
// service may open; on Windows 127.0.0.1 on `port` with a password in
// `OpenVPNManagementPasswordFile` (no management interface when the port is
// 0 there).
enum class OpenVPNDevice { NamedAfterTunnel, RuntimeAdapter };
struct OpenVPNManagementSetting {
  std::uint16_t port = 0;
  std::string password;  // one line of letters and digits
};
base::Result<std::vector<TunnelFile>> OpenVPNFiles(const ipc::TunnelSpec& spec, std::string_view folder,
                                                   OpenVPNDevice device = OpenVPNDevice::NamedAfterTunnel,
                                                   const OpenVPNManagementSetting& management = {});

// What bringing a WireGuard tunnel up takes, split the way wg-quick splits
// its file: the part `wg setconf` reads (keys, peer, endpoint, allowed IPs,
// keep-alive) goes to `WireGuardConfigFile`; addresses, MTU and routes are
// set on the interface by the service itself. DNS is only reported.
struct WireGuardPlan {
  std::vector<TunnelFile> Files;
  std::vector<std::string> Addresses;  // prefixes, as given
  std::vector<std::string> Routes;     // canonical prefixes of the allowed IPs, each once
  std::int64_t MTU = 0;                // 1420 when the spec leaves it to WireGuard
  std::vector<std::string> DNS;

  bool operator==(const WireGuardPlan&) const = default;
};

// The MTU wg-quick picks for a tunnel over an ordinary 1500-byte link.
inline constexpr std::int64_t DefaultWireGuardMTU = 1420;

base::Result<WireGuardPlan> WireGuardFiles(const ipc::TunnelSpec& spec);

// The whole configuration WireGuard for Windows reads for a tunnel service:
// the keys and peer of WireGuardFiles, with the interface's addresses, DNS
// servers (only when the spec names some) and MTU (only when the spec sets
// one; the runtime picks its own otherwise) in [Interface]. No script
// directive is ever written.
base::Result<std::string> WireGuardServiceConfig(const ipc::TunnelSpec& spec);

// A tunnel's server endpoints as the service keeps them beside its files:
// one "host port proto" line each, the OpenVPN remotes or the WireGuard peer.
std::string EndpointsText(const ipc::TunnelSpec& spec);
std::vector<netlock::Endpoint> ParseEndpointsText(std::string_view text);

}  // namespace helperd
