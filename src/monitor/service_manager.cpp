/*
 * Turns service states into display text, matches service names by prefix without regard to case,
 * and forwards one-off queries and listings to a manager created for that call.
 */
#include "monitor/service_manager.h"

#include "base/text.h"

namespace monitor {

const char* serviceStateName(ServiceState s) {
  switch (s) {
    case ServiceState::NotInstalled:
      return "not installed";
    case ServiceState::Stopped:
      return "stopped";
    case ServiceState::Other:
      return "other";
    case ServiceState::Running:
      return "running";
    case ServiceState::Failed:
      return "failed";
  }
  return "unknown";
}

// Returns the matched length in bytes of `name`, npos on a mismatch or when `name` ends first; an
// empty prefix gives 0.
std::size_t foldedPrefixLength(std::string_view name, std::string_view prefix) {
  std::size_t n = 0;
  std::size_t p = 0;
  while (p < prefix.size()) {
    if (n >= name.size()) return std::string_view::npos;
    const base::Rune a = base::decodeRune(name, n);
    const base::Rune b = base::decodeRune(prefix, p);
    if (a.cp != b.cp && base::simpleFold(a.cp) != base::simpleFold(b.cp)) return std::string_view::npos;
    // Each side advances by its own rune size, since letters that fold together can differ in
    // encoded length.
    n += a.size;
    p += b.size;
  }
  return n;
}

base::Result<ServiceState> QueryService(const base::Context& ctx, const std::string& serviceName) {
  return NewPlatformServiceManager()->Query(ctx, serviceName);
}

base::Result<std::vector<std::string>> ListServices(const base::Context& ctx, const std::string& prefix) {
  return NewPlatformServiceManager()->List(ctx, prefix);
}

}  // namespace monitor
