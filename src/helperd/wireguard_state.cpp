#include "helperd/wireguard_state.h"

#include <charconv>
#include <cstdint>

namespace helperd {

bool wireGuardTunnelUp(bool interfaceUp, std::optional<std::chrono::system_clock::time_point> latestHandshake,
                       std::chrono::system_clock::time_point now) {
  if (!interfaceUp || !latestHandshake) return false;
  return now - *latestHandshake <= WireGuardSessionLifetime;
}

std::optional<std::chrono::system_clock::time_point> latestWireGuardHandshake(std::string_view out) {
  std::int64_t newest = 0;
  while (!out.empty()) {
    const std::size_t nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    out = nl == std::string_view::npos ? std::string_view{} : out.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A public key is 44 characters of base64; a line of any other shape
    // (a warning on the same stream) says nothing about a handshake.
    const std::size_t tab = line.find('\t');
    if (tab != 44) continue;
    const std::string_view number = line.substr(tab + 1);
    std::int64_t seconds = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), seconds);
    if (ec != std::errc{} || end != number.data() + number.size() || seconds < 0) continue;
    if (seconds > newest) newest = seconds;
  }
  if (newest == 0) return std::nullopt;
  return std::chrono::system_clock::time_point{std::chrono::seconds{newest}};
}

}  // namespace helperd
