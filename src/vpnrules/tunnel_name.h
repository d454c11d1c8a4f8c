#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vpnrules {

// A tunnel's name names its configuration file, its service and, for
// WireGuard, its network interface, which holds at most 15 characters.
inline constexpr std::size_t MaxTunnelName = 32;
inline constexpr std::size_t MaxWireGuardTunnelName = 15;

// The longest tunnel name for a VPN type.
std::size_t tunnelNameLimit(std::string_view type);

// What keeps a text from being a tunnel name.
enum class TunnelNameFault {
  None,
  // Not 1 to tunnelNameLimit(type) of A-Z a-z 0-9 _ = + . -; or it holds
  // ".." or starts with "-" or ".".
  Form,
  // A reserved Windows device name (CON, PRN, AUX, NUL, COM1-COM9,
  // LPT1-LPT9, any letter case) before the first ".".
  ReservedDeviceName,
};

TunnelNameFault tunnelNameFault(std::string_view name, std::string_view type);

// The network interface of a tunnel that the helper service runs on Linux;
// the service names it and the status checks look for it. Interface names
// hold at most 15 bytes: a longer tunnel name keeps its first 10
// characters, followed by "-" and four hexadecimal digits of a hash of the
// whole name, so that two long names sharing a start still differ.
std::string tunnelInterface(std::string_view name);

inline bool validTunnelName(std::string_view name, std::string_view type) {
  return tunnelNameFault(name, type) == TunnelNameFault::None;
}

}  // namespace vpnrules
