#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace helperd {

// WireGuard renews a session's keys every 120 s while packets flow (with a
// persistent keep-alive they always flow) and refuses a session's keys 180 s
// after the handshake that made them. A peer whose latest handshake is older
// than that has no usable session: nothing passes the tunnel, whatever the
// interface says. Any live tunnel with traffic shakes hands again well
// inside this bound.
inline constexpr std::chrono::seconds WireGuardSessionLifetime{180};

// Whether a WireGuard tunnel carries traffic: its interface is up and its
// peer's latest handshake (none yet: connecting) is at most
// WireGuardSessionLifetime old. A handshake time ahead of `now` (a clock set
// back) counts as fresh: the session was made just now by the peer's view.
bool wireGuardTunnelUp(bool interfaceUp, std::optional<std::chrono::system_clock::time_point> latestHandshake,
                       std::chrono::system_clock::time_point now);

// The most recent handshake in the output of `wg show IFACE
// latest-handshakes` (one "PUBLIC-KEY<TAB>UNIX-SECONDS" line per peer, 0 for
// a peer that has had none); none when no peer has had one, or the text
// holds no such line.
std::optional<std::chrono::system_clock::time_point> latestWireGuardHandshake(std::string_view wgShowOutput);

}  // namespace helperd
