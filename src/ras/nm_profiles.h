#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "netlock/endpoint.h"
#include "ras/ras_profile.h"

namespace ras {

// One line of `nmcli -t -f NAME,UUID,TYPE connection show`.
struct NMConnection {
  std::string name;
  std::string uuid;
  std::string type;  // "vpn", "wireguard", "802-3-ethernet"...

  bool operator==(const NMConnection&) const = default;
};

// Lines with fewer than three fields are skipped; a name holding unescaped
// colons keeps them (the last two fields are the UUID and the type).
std::vector<NMConnection> parseNMConnectionList(std::string_view output);

// The settings of one profile from `nmcli -t connection show uuid UUID`.
struct NMProfile {
  std::string type;                                 // connection.type
  std::string serviceType;                          // vpn.service-type
  std::map<std::string, std::string> vpnData;       // vpn.data
  std::vector<std::string> wireGuardPeerEndpoints;  // "host:port" of each peer that has one

  bool operator==(const NMProfile&) const = default;
};
NMProfile parseNMProfile(std::string_view output);

// "key = value, key2 = value2" as nmcli prints vpn.data ("\," and "\\"
// escape a comma and a backslash in a value).
std::map<std::string, std::string> parseVPNData(std::string_view text);

// The plug-in of a VPN profile: the last dot-separated part of its service
// type, lower-cased ("l2tp", "sstp", "openvpn", "pptp", "strongswan"...).
std::string nmPlugin(const NMProfile& p);

// "l2tp" and "sstp" profiles give their type; anything else is empty.
vpnconn::Type nmProfileType(const NMProfile& p);

// The server endpoints a profile dials, from its gateway settings; a
// plug-in this program does not know gives its gateway with any port and
// protocol.
std::vector<netlock::Endpoint> nmProfileEndpoints(const NMProfile& p);

// NetworkManager's VPN and WireGuard profiles through nmcli; every command
// runs under a 10-second limit, and a failing nmcli gives empty results.
class NetworkManagerProfiles {
 public:
  explicit NetworkManagerProfiles(base::CommandRunner runner) : runner_(std::move(runner)) {}

  std::vector<RasProfile> List(const base::Context& ctx) const;
  std::vector<netlock::Endpoint> Endpoints(const base::Context& ctx, const std::string& name) const;

 private:
  std::vector<NMConnection> vpnConnections(const base::Context& ctx) const;
  std::optional<NMProfile> profile(const base::Context& ctx, const std::string& uuid) const;
  base::RunOutput run(const base::Context& ctx, const std::vector<std::string>& args) const;

  base::CommandRunner runner_;
};

}  // namespace ras
