#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "netlock/endpoint.h"

namespace netlock {

// Parses the user's allow list, one destination per line:
//   [host|IPv4|CIDR|"["IPv6"]"|IPv6][":"port]["/udp"|"/tcp"|"/esp"]  ["#" or "//" comment]
// Blank and comment-only lines are skipped. Stops at the first bad line with
// "line N (\"text\"): cause". At most MaxEndpoints endpoints.
base::Result<std::vector<Endpoint>> ParseAllow(const std::vector<std::string>& lines);

// Parses one non-empty, comment-free line.
base::Result<Endpoint> parseAllowLine(std::string_view line);

}  // namespace netlock
