#pragma once

#include <cstdint>
#include <string_view>

namespace vpnrules {

// A WireGuard key (private, public or pre-shared) as a configuration
// writes it: standard padded base64 of exactly 32 bytes.
bool isBase64Key32(std::string_view s);

// Persistent keep-alive in seconds; 0 turns it off.
inline constexpr std::int64_t MaxKeepalive = 65535;
// The interface MTU WireGuard accepts; 0 leaves it to WireGuard.
inline constexpr std::int64_t MinMTU = 576;
inline constexpr std::int64_t MaxMTU = 9000;

inline bool validKeepalive(std::int64_t seconds) {
  return seconds >= 0 && seconds <= MaxKeepalive;
}
inline bool validMTU(std::int64_t mtu) {
  return mtu == 0 || (mtu >= MinMTU && mtu <= MaxMTU);
}

}  // namespace vpnrules
