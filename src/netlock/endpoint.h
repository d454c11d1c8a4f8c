#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netaddr.h"

namespace netlock {

// A transport: "udp", "tcp", "esp", or empty for any.
using Proto = std::string;
inline constexpr std::string_view ProtoAny = "";
inline constexpr std::string_view ProtoUDP = "udp";
inline constexpr std::string_view ProtoTCP = "tcp";
inline constexpr std::string_view ProtoESP = "esp";

// One destination that stays reachable while the lock holds.
struct Endpoint {
  std::string Host;        // host name, IP address (IPv6 may carry a zone) or CIDR prefix
  std::uint16_t Port = 0;  // 0 = any port
  netlock::Proto Proto;    // empty = any protocol

  bool operator==(const Endpoint&) const = default;
};

// An endpoint reduced to an address prefix.
struct ResolvedEndpoint {
  base::IPPrefix Prefix;
  std::uint16_t Port = 0;
  netlock::Proto Proto;

  bool operator==(const ResolvedEndpoint&) const = default;
};

inline constexpr std::size_t MaxEndpoints = 256;
inline constexpr std::size_t MaxHostLength = 255;
inline constexpr std::size_t MaxHostnameLength = 253;
inline constexpr std::size_t MaxLabelLength = 63;

// Fixed prefix tables, built once at load time, in table order.
const std::vector<base::IPPrefix>& LocalNetworksV4();  // 10/8, 172.16/12, 192.168/16, 169.254/16, 224/4, 255.255.255.255/32
const std::vector<base::IPPrefix>& LocalNetworksV6();  // fc00::/7, fe80::/10, ff00::/8
const std::vector<base::IPPrefix>& LoopbackPrefixes();  // 127.0.0.0/8, ::1/128

// Checks one endpoint: trimmed host present and at most 255 characters, a
// known protocol, and a host that is a CIDR prefix, an IP address or a valid
// host name. The port is not examined.
base::Result<void> validateEndpoint(const Endpoint& e);

// Host names: 1 to 253 bytes, labels of 1 to 63 ASCII letters, digits, "-"
// and "_", not starting or ending with "-".
bool isValidHostname(std::string_view host);

}  // namespace netlock
