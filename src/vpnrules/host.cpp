#include "vpnrules/host.h"

#include <algorithm>

#include "base/netaddr.h"
#include "base/text.h"

namespace vpnrules {

namespace {

constexpr std::size_t kMaxHostName = 253;
constexpr std::size_t kMaxLabel = 63;

// C0 and C1 control characters, DEL and Unicode white space.
bool hasControlOrBlank(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    const base::Rune r = base::decodeRune(s, pos);
    if (r.cp < 0x20 || (r.cp >= 0x7f && r.cp <= 0x9f) || base::isSpace(r.cp)) return true;
    pos += r.size;
  }
  return false;
}

bool isLabelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool validLabel(std::string_view label) {
  return !label.empty() && label.size() <= kMaxLabel && label.front() != '-' && label.back() != '-' &&
         std::all_of(label.begin(), label.end(), isLabelChar);
}

}  // namespace

bool validHost(std::string_view host, Zone zone) {
  // Checked before the address is parsed: to the parser the zone of an
  // IPv6 address is free text.
  if (hasControlOrBlank(host)) return false;
  if (auto addr = base::parseIPAddr(host)) return addr->zone.empty() || zone == Zone::Allowed;
  if (host.empty() || host.size() > kMaxHostName) return false;
  if (host.back() == '.') host.remove_suffix(1);
  for (const std::string& label : base::split(host, ".")) {
    if (!validLabel(label)) return false;
  }
  return true;
}

}  // namespace vpnrules
