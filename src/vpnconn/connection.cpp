/*
 * Derives from a connection record what other code needs to reach and name it: effective port,
 * server endpoints, tunnel name and new IDs. Endpoints is the centre: it picks a rule by type,
 * takes OpenVPN's list from OpenVPNRemotes and drops duplicates at the end. ServerEndpoints runs
 * loose values through the same path by filling a temporary Connection.
 */
#include "vpnconn/connection.h"

#include <algorithm>
#include <array>

#include "base/encoding.h"
#include "base/netaddr.h"
#include "base/random.h"
#include "base/text.h"
#include "vpnrules/tunnel_name.h"

namespace vpnconn {

namespace {

constexpr std::uint16_t kOpenVPNDefaultPort = 1194;

// Anything but exactly "tcp", an empty text included, counts as UDP.
std::string remoteProto(const OpenVPNOptions& o) {
  return std::string(o.Proto == "tcp" ? netlock::ProtoTCP : netlock::ProtoUDP);
}

}  // namespace

std::uint16_t DefaultPort(std::string_view type) {
  if (type == TypeL2TP) return 1701;
  if (type == TypeSSTP) return 443;
  if (type == TypeOpenVPN) return kOpenVPNDefaultPort;
  if (type == TypeWireGuard) return 51820;
  return 0;
}

// Two problems give "server: a; port: b", with no separator at either end; an empty list gives an
// empty text.
std::string FieldErrors::text() const {
  std::string out;
  for (const FieldError& e : errors) {
    if (!out.empty()) out += "; ";
    out += e.text();
  }
  return out;
}

std::vector<std::string> WireGuardOptions::AllowedIPsOrDefault() const {
  if (!AllowedIPs.empty()) return AllowedIPs;
  return {"0.0.0.0/0", "::/0"};
}

std::uint16_t Connection::EffectivePort() const {
  return Port != 0 ? Port : DefaultPort(Type);
}

std::vector<netlock::Endpoint> Connection::OpenVPNRemotes() const {
  // An absent options record is read as an empty one, which leads to the single Server entry over
  // UDP.
  static const OpenVPNOptions kNone;
  const OpenVPNOptions& o = OpenVPN ? *OpenVPN : kNone;
  std::vector<netlock::Endpoint> out;
  if (!o.Remotes.empty()) {
    out.reserve(o.Remotes.size());
    // Works on a copy, so the defaults filled in never reach the stored record. Once the list has
    // an entry, Server and Port play no part: with Port 443, a remote with port 0 still gets 1194.
    for (netlock::Endpoint e : o.Remotes) {
      if (e.Proto.empty()) e.Proto = remoteProto(o);
      if (e.Port == 0) e.Port = kOpenVPNDefaultPort;
      out.push_back(std::move(e));
    }
    return out;
  }
  if (Server.empty()) return out;
  out.push_back({Server, EffectivePort(), remoteProto(o)});
  return out;
}

std::vector<netlock::Endpoint> Connection::Endpoints() const {
  std::vector<netlock::Endpoint> list;
  const std::string udp(netlock::ProtoUDP);
  // The connection's Port is ignored for L2TP. ESP is an IP protocol without ports, hence the 0.
  if (Type == TypeL2TP) {
    if (!Server.empty()) {
      // IKE, IKE over NAT-T, L2TP and ESP: fixed by the protocol.
      list = {
          {Server, 500, udp}, {Server, 4500, udp}, {Server, 1701, udp}, {Server, 0, std::string(netlock::ProtoESP)}};
    }
  } else if (Type == TypeSSTP) {
    if (!Server.empty()) list.push_back({Server, EffectivePort(), std::string(netlock::ProtoTCP)});
  } else if (Type == TypeOpenVPN) {
    list = OpenVPNRemotes();
  } else if (Type == TypeWireGuard) {
    if (!Server.empty()) list.push_back({Server, EffectivePort(), udp});
  }
  std::vector<netlock::Endpoint> out;
  out.reserve(list.size());
  // Keeps the first of equal entries and their order. Defaults are filled in by now, so a remote
  // with port 0 and the same one with 1194 merge into one.
  for (netlock::Endpoint& e : list) {
    if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(std::move(e));
  }
  return out;
}

std::vector<netlock::Endpoint> ServerEndpoints(std::string_view type, std::string_view server, std::uint16_t port,
                                               std::string_view proto) {
  Connection c;
  c.Type = std::string(type);
  c.Server = std::string(server);
  c.Port = port;
  // Without this record OpenVPNRemotes would assume UDP; other proto texts need none for that
  // reason.
  if (type == TypeOpenVPN && proto == "tcp") {
    c.OpenVPN = OpenVPNOptions{};
    c.OpenVPN->Proto = "tcp";
  }
  return c.Endpoints();
}

base::Result<std::string> NewID() {
  std::array<std::uint8_t, 16> bytes{};
  // A failing random source yields an error, never an ID made from the zeroed array.
  if (auto r = base::secureRandom(bytes.data(), bytes.size()); !r) return base::fail(r.error());
  return base::encodeHex(bytes.data(), bytes.size());
}

base::Result<std::string> Connection::TunnelName() const {
  // The permitted length depends on the type, so the same name can suit one type and fail for
  // another.
  const vpnrules::TunnelNameFault fault = vpnrules::tunnelNameFault(Name, Type);
  if (fault == vpnrules::TunnelNameFault::None) return Name;
  FieldErrors fe;
  if (fault == vpnrules::TunnelNameFault::ReservedDeviceName) {
    fe.add("name", "is a reserved Windows device name");
  } else {
    fe.add("name", "must be 1\u2013" + std::to_string(vpnrules::tunnelNameLimit(Type)) +
                       " letters, digits or _=+.- characters for " + Type + ", not starting with - or .");
  }
  return base::fail(fe.error());
}

}  // namespace vpnconn
