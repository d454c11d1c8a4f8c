/*
 * Converts between the text of a configured entry and a VPN type plus name, and matches such text
 * against a connection. Parsing and display share one prefix table, so the two forms stay in step.
 */
#include "vpnconn/profile_name.h"

#include "base/text.h"

namespace vpnconn {
namespace {

struct Prefix {
  // Compared with case-folded text, so it must itself be in folded form or ParseProfileName would
  // never match it.
  std::string_view type;
  std::string_view shown;
};
constexpr Prefix kPrefixes[] = {{TypeWireGuard, "WireGuard: "}, {TypeOpenVPN, "OpenVPN: "}};

}  // namespace

ProfileName ParseProfileName(std::string_view text) {
  const std::string_view trimmed = base::trimSpace(text);
  const std::string lower = base::foldCase(trimmed);
  for (const Prefix& p : kPrefixes) {
    const std::string prefix = std::string(p.type) + ":";
    if (!lower.starts_with(prefix)) continue;
    // Case folding keeps ASCII prefixes at the same byte length, so the
    // remainder starts at the same offset in the original text.
    const std::string_view name = base::trimSpace(trimmed.substr(prefix.size()));
    // "OpenVPN: " has nothing after the colon, so it falls through and comes back with an empty
    // type and the name "OpenVPN:".
    if (!name.empty()) return {std::string(p.type), std::string(name)};
  }
  return {"", std::string(trimmed)};
}

std::string ProfileDisplay(std::string_view type, std::string_view name) {
  for (const Prefix& p : kPrefixes) {
    if (type == p.type) return std::string(p.shown) + std::string(name);
  }
  return std::string(name);
}

bool ConnectionNamedBy(const Connection& c, std::string_view entry) {
  const std::string_view whole = base::trimSpace(entry);
  // Tested first and whatever the type, so a connection whose own name is "OpenVPN: Office" still
  // matches.
  if (base::equalFold(c.Name, whole)) return true;
  const ProfileName p = ParseProfileName(whole);
  return !p.type.empty() && c.Type == p.type && base::equalFold(c.Name, p.name);
}

}  // namespace vpnconn
