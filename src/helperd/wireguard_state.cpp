/*
 * Turns two kinds of WireGuard text into structs: the tab-separated dump of an interface's peers,
 * and the peer section of a configuration. A dump is cut into lines, each line into fields, and
 * the numeric fields must parse whole before a peer is built; the peers can then be added up into
 * totals. The functions share no state, and their results own copies of the text, so the input may
 * go away afterwards.
 */
#include "helperd/wireguard_state.h"

#include <charconv>

namespace helperd {

namespace {

// Empty fields are kept, so the count tells a line's shape: two tabs in a row give an empty field
// between them, and an empty line gives one empty field.
std::vector<std::string_view> tabFields(std::string_view line) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t tab = line.find('\t');
    out.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) return out;
    line.remove_prefix(tab + 1);
  }
}

template <class T>
std::optional<T> number(std::string_view s) {
  // The whole field must be used up: "12x", an empty field and a value too large for T all give
  // none.
  T v{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::vector<WireGuardPeer> parseWireGuardDump(std::string_view out) {
  std::vector<WireGuardPeer> peers;
  while (!out.empty()) {
    const std::size_t nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    out = nl == std::string_view::npos ? std::string_view{} : out.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto f = tabFields(line);
    // A public key is 44 characters of base64.
    if (f.size() != 8 || f[0].size() != 44) continue;
    const auto handshake = number<std::int64_t>(f[4]);
    const auto rx = number<std::uint64_t>(f[5]);
    const auto tx = number<std::uint64_t>(f[6]);
    // Zero passes here; it is a valid peer that has not shaken hands yet.
    if (!handshake || *handshake < 0 || !rx || !tx) continue;
    WireGuardPeer p;
    p.publicKey = std::string(f[0]);
    if (f[2] != "(none)") p.endpoint = std::string(f[2]);
    for (std::string_view ips = f[3]; !ips.empty() && ips != "(none)";) {
      const std::size_t comma = ips.find(',');
      p.allowedIPs.emplace_back(ips.substr(0, comma));
      ips = comma == std::string_view::npos ? std::string_view{} : ips.substr(comma + 1);
    }
    if (*handshake > 0) p.latestHandshake = std::chrono::system_clock::time_point{std::chrono::seconds{*handshake}};
    p.rxBytes = *rx;
    p.txBytes = *tx;
    peers.push_back(std::move(p));
  }
  return peers;
}

WireGuardTotals wireGuardTotals(const std::vector<WireGuardPeer>& peers) {
  WireGuardTotals t;
  for (const auto& p : peers) {
    t.handshaken = t.handshaken || p.latestHandshake.has_value();
    t.rxBytes += p.rxBytes;
  }
  return t;
}

WireGuardPeerEndpoint wireGuardPeerEndpoint(std::string_view conf) {
  WireGuardPeerEndpoint out;
  bool inPeer = false;
  while (!conf.empty()) {
    const std::size_t nl = conf.find('\n');
    const std::string_view line = trim(conf.substr(0, nl));
    conf = nl == std::string_view::npos ? std::string_view{} : conf.substr(nl + 1);
    if (!line.empty() && line.front() == '[') {
      // Any other section header ends the peer section, so keys under [Interface] are not taken.
      inPeer = line == "[Peer]";
      continue;
    }
    // Split at the first '=' only, since a base64 key may itself end in '='.
    const std::size_t eq = line.find('=');
    if (!inPeer || eq == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, eq));
    const std::string_view value = trim(line.substr(eq + 1));
    // The first value that is not empty wins; later ones do not replace it.
    if (key == "PublicKey" && out.publicKey.empty()) out.publicKey = std::string(value);
    if (key == "Endpoint" && out.endpoint.empty()) out.endpoint = std::string(value);
  }
  return out;
}

}  // namespace helperd
