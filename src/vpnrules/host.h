#pragma once

#include <string_view>

namespace vpnrules {

// Whether an IPv6 address literal may name a zone ("fe80::1%eth0"). The
// connection record and the profile parsers refuse one: a server is not
// reached through one link of this machine. A tunnel's definition as the
// helper receives it may carry one.
enum class Zone { Refused, Allowed };

// A server or DNS entry as every side checks it: an IP address literal, or
// a DNS host name of at most 253 characters whose dot-separated labels hold
// 1 to 63 ASCII letters, digits and "-" and neither start nor end with "-"
// (one final "." allowed). No control character or blank anywhere, the zone
// included: it would end or split a line of the configuration a tunnel is
// written to.
bool validHost(std::string_view host, Zone zone);

}  // namespace vpnrules
