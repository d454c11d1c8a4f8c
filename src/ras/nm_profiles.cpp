/*
 * Reads NetworkManager's VPN and WireGuard profiles through nmcli and works out which servers they
 * talk to. vpnConnections lists and filters the connections, profile fetches one by UUID, and the
 * parse functions turn the terse text into structs. List then maps each profile to a connection
 * type, while Endpoints follows one name through to nmProfileEndpoints, which knows how the
 * plug-ins store their server. A failing nmcli gives empty results or types rather than errors.
 */
#include "ras/nm_profiles.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>

#include "base/text.h"
#include "ras/nmcli.h"
#include "ras/phonebook_reader.h"
#include "vpnconn/connection.h"

namespace ras {
namespace {

// Applies to each nmcli run separately; List starts one run for the list and one more per "vpn"
// connection.
constexpr auto kCommandLimit = std::chrono::seconds(10);

// The views point into text, which must outlive them. "a\r\nb\n" gives "a" and "b", with no empty
// line after the last break.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

bool isVPNType(std::string_view type) {
  return type == "vpn" || type == "wireguard";
}

void addUnique(std::vector<netlock::Endpoint>& out, netlock::Endpoint e) {
  if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(std::move(e));
}

void addAll(std::vector<netlock::Endpoint>& out, const std::vector<netlock::Endpoint>& add) {
  for (const auto& e : add) addUnique(out, e);
}

// Keys are tried in the given order, and one that is present but blank is passed over like a
// missing one.
std::string valueOf(const NMProfile& p, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    auto it = p.vpnData.find(k);
    if (it != p.vpnData.end() && !base::trimSpace(it->second).empty()) return std::string(base::trimSpace(it->second));
  }
  return {};
}

// Splits a list of servers written with blanks, commas or semicolons.
std::vector<std::string> serverList(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == ' ' || c == ',' || c == ';' || c == '\t') {
      if (!cur.empty()) out.push_back(std::move(cur));
      // push_back moved from cur; clear puts it back into a known empty state. Runs of separators
      // add nothing: "a, b;;c" gives three servers.
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// An OpenVPN plug-in remote: host, host:port, host:port:proto or
// [v6]:port:proto.
void addOpenVPNRemote(std::vector<netlock::Endpoint>& out, std::string_view item, std::uint16_t defPort,
                      const std::string& defProto) {
  std::string proto = defProto;
  std::string_view hostPort = item;
  const std::size_t last = item.rfind(':');
  // The last part is a protocol only if it is on the list: "vpn:1195:tcp4" gives tcp and
  // "vpn:1195", while "vpn:443" goes whole to splitServerPort.
  if (last != std::string_view::npos) {
    const std::string_view tail = item.substr(last + 1);
    if (tail == "udp" || tail == "tcp" || tail == "udp4" || tail == "udp6" || tail == "tcp4" || tail == "tcp6" ||
        tail == "tcp-client") {
      proto = tail.substr(0, 3) == "tcp" ? "tcp" : "udp";
      hostPort = item.substr(0, last);
    }
  }
  auto [host, port] = splitServerPort(hostPort);
  if (host.empty()) return;
  addUnique(out, {host, port != 0 ? port : defPort, proto});
}

// The whole text must be a number from 1 to 65535: "443" gives 443, while "", "0", "443x" and
// "70000" give def.
std::uint16_t portValue(std::string_view text, std::uint16_t def) {
  unsigned v = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || v < 1 || v > 65535) return def;
  return static_cast<std::uint16_t>(v);
}

}  // namespace

std::vector<NMConnection> parseNMConnectionList(std::string_view output) {
  std::vector<NMConnection> out;
  for (const std::string_view line : lines(output)) {
    if (line.empty()) continue;
    auto fields = splitTerseLine(line);
    if (fields.size() < 3) continue;
    NMConnection c;
    // Counted from the end, because a name may itself contain colons: with the fields a, b, UUID
    // and vpn, the name is joined from the first two.
    c.type = fields[fields.size() - 1];
    c.uuid = fields[fields.size() - 2];
    c.name = joinTerseFields(fields, 0, fields.size() - 2);
    if (c.name.empty() || c.uuid.empty()) continue;
    out.push_back(std::move(c));
  }
  return out;
}

std::map<std::string, std::string> parseVPNData(std::string_view text) {
  std::map<std::string, std::string> data;
  for (const auto& item : splitEscaped(text, ',')) {
    // The first '=' ends the key, so the value may hold more of them.
    const std::size_t eq = item.find('=');
    if (eq == std::string::npos) continue;
    const std::string key(base::trimSpace(std::string_view(item).substr(0, eq)));
    if (key.empty()) continue;
    // emplace keeps the first of two equal keys.
    data.emplace(key, std::string(base::trimSpace(std::string_view(item).substr(eq + 1))));
  }
  return data;
}

NMProfile parseNMProfile(std::string_view output) {
  NMProfile p;
  for (const std::string_view line : lines(output)) {
    const auto fields = splitTerseLine(line);
    if (fields.size() < 2) continue;
    const std::string& key = fields[0];
    // Values may contain colons too, so everything after the key is joined again.
    const std::string value = joinTerseFields(fields, 1, fields.size());
    if (key == "connection.type") {
      p.type = base::trimmed(value);
    } else if (key == "vpn.service-type") {
      p.serviceType = base::trimmed(value);
    } else if (key == "vpn.data") {
      p.vpnData = parseVPNData(value);
    } else if (base::startsWith(key, "wireguard")) {
      // Peers are printed with "endpoint=host:port" attributes.
      std::string_view rest = value;
      for (std::size_t pos = rest.find("endpoint="); pos != std::string_view::npos; pos = rest.find("endpoint=")) {
        // Only a match at the start or after a separator is the attribute itself; "my-endpoint=x"
        // is stepped over. The 9 is the length of "endpoint=".
        if (pos > 0 && rest[pos - 1] != ' ' && rest[pos - 1] != ',' && rest[pos - 1] != ';' && rest[pos - 1] != '\t') {
          rest.remove_prefix(pos + 9);
          continue;
        }
        rest.remove_prefix(pos + 9);
        const std::size_t end = rest.find_first_of(" ,;\t");
        const std::string_view ep = rest.substr(0, end);
        if (!ep.empty()) p.wireGuardPeerEndpoints.emplace_back(ep);
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end);
      }
    }
  }
  return p;
}

std::string nmPlugin(const NMProfile& p) {
  // "org.freedesktop.NetworkManager.l2tp" gives "l2tp"; a service type without a dot is used
  // whole.
  const std::size_t dot = p.serviceType.rfind('.');
  return base::asciiLower(dot == std::string::npos ? p.serviceType : p.serviceType.substr(dot + 1));
}

// Only L2TP and SSTP profiles get a type here; WireGuard, OpenVPN and the rest get an empty one.
vpnconn::Type nmProfileType(const NMProfile& p) {
  if (p.type != "vpn") return {};
  const std::string plugin = nmPlugin(p);
  if (plugin == "l2tp") return std::string(vpnconn::TypeL2TP);
  if (plugin == "sstp") return std::string(vpnconn::TypeSSTP);
  return {};
}

std::vector<netlock::Endpoint> nmProfileEndpoints(const NMProfile& p) {
  std::vector<netlock::Endpoint> out;
  const std::string udp(netlock::ProtoUDP);
  if (p.type == "wireguard") {
    for (const auto& ep : p.wireGuardPeerEndpoints) {
      auto [host, port] = splitServerPort(ep);
      // A peer without a port is left out: no default is assumed for WireGuard, unlike OpenVPN
      // below.
      if (!host.empty() && port != 0) addUnique(out, {host, port, udp});
    }
    return out;
  }
  if (p.type != "vpn") return out;
  const std::string plugin = nmPlugin(p);
  if (plugin == "openvpn") {
    // The profile-wide port and protocol are defaults; a remote entry that names its own wins.
    const std::uint16_t port = portValue(valueOf(p, {"port"}), 1194);
    const std::string proto = valueOf(p, {"proto-tcp"}) == "yes" ? "tcp" : "udp";
    for (const auto& item : serverList(valueOf(p, {"remote"}))) addOpenVPNRemote(out, item, port, proto);
    return out;
  }
  const std::string gateway = valueOf(p, {"gateway", "remote", "address", "right", "IPSec gateway"});
  if (gateway.empty()) return out;
  auto [host, port] = splitServerPort(gateway);
  if (host.empty()) return out;
  if (plugin == "l2tp") {
    // A port written in the gateway is ignored for L2TP, while SSTP passes it on.
    addAll(out, vpnconn::ServerEndpoints(vpnconn::TypeL2TP, host, 0, ""));
  } else if (plugin == "sstp") {
    addAll(out, vpnconn::ServerEndpoints(vpnconn::TypeSSTP, host, port, ""));
  } else if (plugin == "pptp") {
    addUnique(out, {host, 1723, std::string(netlock::ProtoTCP)});
  } else if (plugin == "strongswan" || plugin == "libreswan" || plugin == "vpnc" || plugin == "fortisslvpn" ||
             plugin == "ipsec") {
    if (plugin == "fortisslvpn") {
      addUnique(out, {host, port != 0 ? port : std::uint16_t{443}, std::string(netlock::ProtoTCP)});
    } else {
      // ESP has no ports, hence the 0 beside the two UDP endpoints.
      addAll(out, {{host, 500, udp}, {host, 4500, udp}, {host, 0, std::string(netlock::ProtoESP)}});
    }
  } else {
    // For a plug-in not listed above the protocol is left open and the port is passed on as
    // parsed.
    addUnique(out, {host, port, std::string(netlock::ProtoAny)});
  }
  return out;
}

base::RunOutput NetworkManagerProfiles::run(const base::Context& ctx, const std::vector<std::string>& args) const {
  base::Context bounded = ctx.withTimeout(kCommandLimit);
  base::RunOutput out = runner_(bounded, "nmcli", args);
  bounded.cancel();
  return out;
}

std::vector<NMConnection> NetworkManagerProfiles::vpnConnections(const base::Context& ctx) const {
  base::RunOutput r = run(ctx, {"-t", "-f", "NAME,UUID,TYPE", "connection", "show"});
  if (r.error) return {};
  std::vector<NMConnection> out;
  for (auto& c : parseNMConnectionList(r.output)) {
    if (isVPNType(c.type)) out.push_back(std::move(c));
  }
  return out;
}

std::optional<NMProfile> NetworkManagerProfiles::profile(const base::Context& ctx, const std::string& uuid) const {
  base::RunOutput r = run(ctx, {"-t", "connection", "show", "uuid", uuid});
  if (r.error) return std::nullopt;
  return parseNMProfile(r.output);
}

std::vector<RasProfile> NetworkManagerProfiles::List(const base::Context& ctx) const {
  std::vector<RasProfile> out;
  for (const auto& c : vpnConnections(ctx)) {
    vpnconn::Type type;
    if (c.type == "vpn") {
      // If the profile cannot be read, the connection is still listed, with an empty type.
      if (auto p = profile(ctx, c.uuid)) type = nmProfileType(*p);
    }
    out.push_back({c.name, type});
  }
  return out;
}

std::vector<netlock::Endpoint> NetworkManagerProfiles::Endpoints(const base::Context& ctx,
                                                                 const std::string& name) const {
  const std::string_view wanted = base::trimSpace(name);
  for (const auto& c : vpnConnections(ctx)) {
    // Case is ignored, and the first match decides: if its profile cannot be read, later
    // connections of the same name are not tried.
    if (!base::equalFold(c.name, wanted)) continue;
    if (auto p = profile(ctx, c.uuid)) return nmProfileEndpoints(*p);
    return {};
  }
  return {};
}

}  // namespace ras
