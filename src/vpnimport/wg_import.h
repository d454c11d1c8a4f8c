#pragma once

#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "netlock/endpoint.h"
#include "vpnconn/connection.h"

namespace vpnimport {

// What a WireGuard .conf file yields.
struct WGImport {
  vpnconn::WireGuardOptions options;
  netlock::Endpoint peer;    // the peer's endpoint, proto "udp"
  vpnconn::Secrets secrets;  // wg_private, and wg_psk when present
  // wg-quick settings that were left out, in file order, each a sentence
  // naming the setting and its line for the user.
  std::vector<std::string> dropped;
};

// Reads a WireGuard configuration with one Interface and one Peer section.
base::Result<WGImport> ParseWGConf(std::istream& in);
base::Result<WGImport> ParseWGConf(std::string_view text);

// Helpers.
// Comma-separated list with trimmed items; an empty item fails.
base::Result<std::vector<std::string>> splitWGList(std::string_view text);
// Non-empty and every item "address/bits".
bool allCIDRs(const std::vector<std::string>& list);
// "host:port" with IPv6 hosts in brackets.
base::Result<netlock::Endpoint> parseWGEndpoint(std::string_view text);

}  // namespace vpnimport
