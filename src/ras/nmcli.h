#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ras {

// Splits one line of nmcli's terse output ("-t") into its fields: fields are
// separated by ":", and a ":" or "\" inside a field is escaped with "\".
std::vector<std::string> splitTerseLine(std::string_view line);

// From "nmcli -t -f NAME,TYPE,STATE connection show --active" output, the
// names of the VPN and WireGuard connections in state "activated", one per
// line; "No connections" when there are none, which is how rasdial says it.
std::string activeVPNListing(std::string_view nmcliOutput);

}  // namespace ras
