#include "base/random.h"

namespace base {

Duration randomDuration(Duration n) {
  if (n.count() <= 0) return Duration(0);
  const auto bound = static_cast<std::uint64_t>(n.count());
  // Rejection sampling keeps the result uniform: draws from the incomplete
  // last block of 2^64 are discarded.
  const std::uint64_t limit = UINT64_MAX - (UINT64_MAX % bound);
  for (;;) {
    std::uint64_t v = 0;
    if (!secureRandom(&v, sizeof v)) return Duration(0);
    if (v < limit) return Duration(static_cast<std::int64_t>(v % bound));
  }
}

}  // namespace base
