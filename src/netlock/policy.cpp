#include "netlock/policy.h"

#include "base/text.h"

namespace netlock {

namespace {

// One lookup answer as a prefix; nullopt for lengths other than 4 and 16.
std::optional<base::IPPrefix> prefixFromBytes(const IPBytes& b) {
  if (b.size() == 4) return base::IPPrefix{base::IPAddr::v4(b[0], b[1], b[2], b[3]), 32};
  if (b.size() != 16) return std::nullopt;
  std::array<std::uint8_t, 16> raw;
  std::copy(b.begin(), b.end(), raw.begin());
  base::IPAddr addr = base::IPAddr::v6(raw);
  if (addr.is4In6()) return base::IPPrefix{addr.unmap(), 32};
  return base::IPPrefix{addr, 128};
}

}  // namespace

base::Result<void> Policy::Validate() const {
  if (Endpoints.size() > MaxEndpoints) {
    return base::fail("too many endpoints: " + std::to_string(Endpoints.size()) + " (max " +
                      std::to_string(MaxEndpoints) + ")");
  }
  for (std::size_t i = 0; i < Endpoints.size(); i++) {
    if (auto r = validateEndpoint(Endpoints[i]); !r) {
      return base::fail(base::Error::wrapping(
          "endpoint " + std::to_string(i) + " (" + Endpoints[i].Host + "): " + r.error().message(), r.error()));
    }
  }
  return base::ok();
}

Policy::ResolveResult Policy::Resolve(const base::Context& ctx, const LookupFunc& lookup) const {
  ResolveResult out;
  out.policy.AllowLAN = AllowLAN;
  out.policy.AllowDNS = AllowDNS;
  out.policy.Strict = Strict;
  for (const Endpoint& e : Endpoints) {
    std::string_view host = base::trimSpace(e.Host);
    if (host.empty()) continue;
    if (auto prefix = base::parseIPPrefix(host)) {
      out.policy.Endpoints.push_back({*prefix, e.Port, e.Proto});
      continue;
    }
    if (auto addr = base::parseIPAddr(host)) {
      base::IPAddr plain = addr->withoutZone();
      int bits = plain.bitLen();
      out.policy.Endpoints.push_back({base::IPPrefix{std::move(plain), bits}, e.Port, e.Proto});
      continue;
    }
    auto addrs = lookup ? lookup(ctx, "ip", host) : systemLookup(ctx, "ip", host);
    if (!addrs) {
      out.error = base::Error::wrapping("resolve " + base::quote(host) + ": " + addrs.error().message(), addrs.error());
      return out;
    }
    for (const IPBytes& b : *addrs) {
      if (auto prefix = prefixFromBytes(b)) out.policy.Endpoints.push_back({*prefix, e.Port, e.Proto});
    }
  }
  return out;
}

}  // namespace netlock
