/*
 * Checks policies against their limits and reduces them to address prefixes. Resolve gives each
 * endpoint a slot: prefixes and addresses are converted at once, the remaining names are looked up
 * by a group of threads, and the calling thread then gathers the slots. A worker writes only to
 * slots it has claimed and all are joined before the gathering, so the slots need no lock and the
 * result keeps policy order.
 */
#include "netlock/policy.h"

#include <algorithm>
#include <atomic>
#include <thread>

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
  // An IPv4 address wrapped in IPv6 gets the same /32 form as a 4-byte answer; otherwise it would
  // be listed as an IPv6 /128.
  if (addr.is4In6()) return base::IPPrefix{addr.unmap(), 32};
  return base::IPPrefix{addr, 128};
}

// Lookups run side by side, at most this many at once.
constexpr std::size_t kParallelLookups = 16;

}  // namespace

bool isValidDeviceName(std::string_view name) {
  if (name.empty() || name.size() > 15) return false;
  // The ranges are spelled out so that the answer does not depend on the locale, as std::isalnum
  // would.
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '=' ||
           c == '+' || c == '.' || c == '-';
  });
}

base::Result<void> Policy::Validate() const {
  if (Endpoints.size() > MaxEndpoints) {
    return base::fail("too many endpoints: " + std::to_string(Endpoints.size()) + " (max " +
                      std::to_string(MaxEndpoints) + ")");
  }
  for (std::size_t i = 0; i < Endpoints.size(); i++) {
    // The index in the message counts from 0, and the original error stays wrapped inside.
    if (auto r = validateEndpoint(Endpoints[i]); !r) {
      return base::fail(base::Error::wrapping(
          "endpoint " + std::to_string(i) + " (" + Endpoints[i].Host + "): " + r.error().message(), r.error()));
    }
  }
  if (Devices.size() > MaxDevices) {
    return base::fail("too many devices: " + std::to_string(Devices.size()) + " (max " + std::to_string(MaxDevices) +
                      ")");
  }
  for (const auto& d : Devices) {
    if (!isValidDeviceName(d)) return base::fail("invalid device name " + base::quote(d));
  }
  return base::ok();
}

Policy::ResolveResult Policy::Resolve(const base::Context& ctx, const LookupFunc& lookup) const {
  ResolveResult out;
  out.policy.AllowLAN = AllowLAN;
  out.policy.AllowDNS = AllowDNS;
  out.policy.Strict = Strict;
  // Each endpoint's prefixes, or the lookup error of its host.
  struct Slot {
    std::string_view host;
    std::vector<base::IPPrefix> prefixes;
    std::optional<base::Error> error;
    bool lookUp = false;
  };
  std::vector<Slot> slots(Endpoints.size());
  for (std::size_t i = 0; i < Endpoints.size(); ++i) {
    Slot& s = slots[i];
    s.host = base::trimSpace(Endpoints[i].Host);
    // A blank host leaves its slot empty: it adds no prefix and is not reported as failed.
    if (s.host.empty()) continue;
    if (auto prefix = base::parseIPPrefix(s.host)) {
      s.prefixes.push_back(*prefix);
    } else if (auto addr = base::parseIPAddr(s.host)) {
      base::IPAddr plain = addr->withoutZone();
      // Read before the move below. Braced initialisers run left to right, so calling bitLen()
      // inside them would ask a moved-from address.
      const int bits = plain.bitLen();
      s.prefixes.push_back(base::IPPrefix{std::move(plain), bits});
    } else {
      s.lookUp = true;
    }
  }
  std::vector<std::size_t> names;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (slots[i].lookUp) names.push_back(i);
  }
  // Workers take the names in policy order, so the VPN servers (first in a
  // policy) are asked first when there are more names than workers.
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    // Each fetch_add hands out a different index, so no two workers share a slot. With 3 names,
    // indexes 0 to 2 are worked on and a worker that draws 3 or more stops.
    for (std::size_t n; (n = next.fetch_add(1)) < names.size();) {
      Slot& s = slots[names[n]];
      // A caller's lookup can run on several threads at once, so it has to allow that.
      auto addrs = lookup ? lookup(ctx, "ip", s.host) : systemLookup(ctx, "ip", s.host);
      if (!addrs) {
        s.error =
            base::Error::wrapping("resolve " + base::quote(s.host) + ": " + addrs.error().message(), addrs.error());
        continue;
      }
      for (const IPBytes& b : *addrs) {
        if (auto prefix = prefixFromBytes(b)) s.prefixes.push_back(*prefix);
      }
    }
  };
  std::vector<std::thread> workers;
  // Counts from 1 because the calling thread works too: 20 names start 15 threads, while one name
  // or none starts no thread.
  for (std::size_t w = 1; w < std::min(names.size(), kParallelLookups); ++w) workers.emplace_back(work);
  work();
  for (auto& t : workers) t.join();

  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (slots[i].error) {
      // Keeps the first error in policy order, whichever lookup failed first in time.
      if (!out.error) out.error = slots[i].error;
      out.failed.emplace_back(slots[i].host);
      continue;
    }
    for (const auto& p : slots[i].prefixes) out.policy.Endpoints.push_back({p, Endpoints[i].Port, Endpoints[i].Proto});
  }
  return out;
}

}  // namespace netlock
