#include "base/clock.h"

namespace base {
namespace {

class SystemClock final : public Clock {
 public:
  WallTime now() const override { return std::chrono::system_clock::now(); }
  SteadyTime steadyNow() const override { return std::chrono::steady_clock::now(); }
  Context withTimeout(const Context& parent, Duration d) const override {
    // A timeout too long to be a point on the steady clock never comes;
    // only the parent can end the child.
    const SteadyTime at = addSaturated(steadyNow(), d);
    if (at == SteadyTime::max()) return parent.withCancel();
    return parent.withDeadline(at);
  }
};

}  // namespace

const Clock& systemClock() {
  static const SystemClock clock;
  return clock;
}

Duration addSaturated(Duration a, Duration b) {
  Duration::rep out{};
  if (__builtin_add_overflow(a.count(), b.count(), &out)) return b.count() > 0 ? Duration::max() : Duration::min();
  return Duration(out);
}

Duration mulSaturated(Duration d, std::int64_t k) {
  Duration::rep out{};
  if (__builtin_mul_overflow(d.count(), k, &out)) {
    return (d.count() < 0) == (k < 0) ? Duration::max() : Duration::min();
  }
  return Duration(out);
}

Duration scaleSaturated(std::int64_t n, Duration unit) {
  return mulSaturated(unit, n);
}

}  // namespace base
