/*
 * Checks tunnel names and derives a Linux interface name from them. The form is checked before the
 * device name, so a name that fails both reports Form; tunnelInterface checks nothing and only
 * shortens.
 */
#include "vpnrules/tunnel_name.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "base/text.h"
#include "vpnrules/kinds.h"

namespace vpnrules {

namespace {

bool isTunnelNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '=' ||
         c == '+' || c == '.' || c == '-';
}

bool isReservedDeviceName(std::string_view base) {
  const std::string low = base::asciiLower(base);
  if (low == "con" || low == "prn" || low == "aux" || low == "nul") return true;
  // Exactly one digit from 1 to 9 counts: "com1" is reserved, "com0" and "com10" are not.
  return low.size() == 4 && (low.starts_with("com") || low.starts_with("lpt")) && low[3] >= '1' && low[3] <= '9';
}

}  // namespace

std::size_t tunnelNameLimit(std::string_view type) {
  return type == TypeWireGuard ? MaxWireGuardTunnelName : MaxTunnelName;
}

TunnelNameFault tunnelNameFault(std::string_view name, std::string_view type) {
  const bool formed = !name.empty() && name.size() <= tunnelNameLimit(type) &&
                      std::all_of(name.begin(), name.end(), isTunnelNameChar) &&
                      name.find("..") == std::string_view::npos && name.front() != '-' && name.front() != '.';
  if (!formed) return TunnelNameFault::Form;
  // Without a dot, find gives npos and the whole name is tested; "nul.office" is tested as "nul".
  if (isReservedDeviceName(name.substr(0, name.find('.')))) return TunnelNameFault::ReservedDeviceName;
  return TunnelNameFault::None;
}

std::string tunnelInterface(std::string_view name) {
  if (name.size() <= MaxWireGuardTunnelName) return std::string(name);
  std::uint32_t h = 2166136261u;  // FNV-1a: stable across runs and builds
  for (unsigned char c : name) {
    h ^= c;
    h *= 16777619u;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(name.substr(0, 10));
  out += '-';
  // Shifts 12, 8, 4 and 0 write the low 16 bits of the hash, highest digit first: 10 + 1 + 4 = 15
  // characters.
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(h >> shift) & 0xfu];
  return out;
}

}  // namespace vpnrules
