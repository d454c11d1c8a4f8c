#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "netlock/allow_list.h"
#include "netlock/json.h"

// The allow list as the network lock tab passes it: one text per line.
// Whatever parses must also validate, resolve without a lookup failure for
// addresses, and survive a JSON round trip unchanged.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    lines.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  auto endpoints = netlock::ParseAllow(lines);
  if (!endpoints) return 0;

  netlock::Policy policy;
  policy.Endpoints = *endpoints;
  policy.AllowDNS = true;
  if (!policy.Validate()) std::abort();

  auto lookup = [](const base::Context&, std::string_view, std::string_view) -> base::Result<std::vector<netlock::IPBytes>> {
    return std::vector<netlock::IPBytes>{{192, 0, 2, 1}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1}};
  };
  auto resolved = policy.Resolve(base::Context::background(), lookup);
  if (resolved.error) std::abort();

  // JSON carries UTF-8 only: invalid bytes (possible in an IPv6 zone) are
  // written as U+FFFD, so only valid text must come back unchanged.
  auto back = netlock::DecodePolicy(netlock::EncodePolicy(policy), {.strict = true});
  if (!back || (base::validUTF8(text) && !(*back == policy))) std::abort();
  auto rback = netlock::DecodeResolvedPolicy(netlock::EncodeResolvedPolicy(resolved.policy), {.strict = true});
  if (!rback || !(*rback == resolved.policy)) std::abort();
  return 0;
}
