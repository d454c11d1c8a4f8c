#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace helperd {

// One peer of a WireGuard interface as `wg show IFACE dump` lists it.
struct WireGuardPeer {
  std::string publicKey;
  std::string endpoint;  // empty when none is known yet
  std::vector<std::string> allowedIPs;
  // None before the first handshake.
  std::optional<std::chrono::system_clock::time_point> latestHandshake;
  std::uint64_t rxBytes = 0;  // everything received from the peer: data, keep-alives, handshakes
  std::uint64_t txBytes = 0;
};

// The peers in the output of `wg show IFACE dump` (tab-separated; the first
// line, the interface's own, has four fields, each peer's eight). Lines of
// any other shape (a warning on the same stream) are skipped.
std::vector<WireGuardPeer> parseWireGuardDump(std::string_view out);

// What a tunnel's peers add up to: whether any has shaken hands, and all
// they received.
struct WireGuardTotals {
  bool handshaken = false;
  std::uint64_t rxBytes = 0;
};
WireGuardTotals wireGuardTotals(const std::vector<WireGuardPeer>& peers);

// The peer's public key and endpoint ("host:port", "[v6]:port") as a
// configuration for `wg setconf` names them; empty when it names none.
struct WireGuardPeerEndpoint {
  std::string publicKey;
  std::string endpoint;
};
WireGuardPeerEndpoint wireGuardPeerEndpoint(std::string_view conf);

}  // namespace helperd
