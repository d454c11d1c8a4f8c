#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ras {

// nmcli's escaping, the one rule for all its output: terse output ("-t")
// separates fields with ":" and escapes a ":" or "\" inside a field with
// "\"; the pairs of vpn.data are separated by "," and escaped the same way.
// Splits `text` at every `separator` that is not escaped and drops the
// escapes; a "\" at the very end stays.
std::vector<std::string> splitEscaped(std::string_view text, char separator);

// One line of terse output split into its fields.
std::vector<std::string> splitTerseLine(std::string_view line);

// Fields [first, last) joined with ":" again: a ":" that nmcli left
// unescaped inside a name split it, and the caller knows which fields
// follow the name.
std::string joinTerseFields(const std::vector<std::string>& fields, std::size_t first, std::size_t last);

// The text of a line of a one-field terse listing ("-f NAME"), unescaped.
std::string unescapeTerseField(std::string_view field);

// From "nmcli -t -f NAME,TYPE,STATE connection show --active" output, the
// names of the VPN and WireGuard connections in state "activated", one per
// line; "No connections" when there are none, which is how rasdial says it.
std::string activeVPNListing(std::string_view nmcliOutput);

}  // namespace ras
