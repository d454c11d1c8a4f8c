#pragma once

#include <chrono>
#include <cstdint>

#include "base/context.h"

namespace base {

using WallTime = std::chrono::system_clock::time_point;

// Time as code that waits sees it. Production code uses systemClock(); tests
// inject a clock they advance by hand so that waits of minutes take no time.
//
// Two sides: now() is the wall clock, for times shown to the user or written
// down; steadyNow() never jumps and is what schedules, back-offs and
// timeouts are measured on. The wall clock can be stepped (time sync, a
// manual change, a resumed VM) and would otherwise stall or rush them.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime now() const = 0;
  virtual SteadyTime steadyNow() const = 0;
  // A child of `parent` that also ends, with ErrDeadlineExceeded, once this
  // clock's steady side has advanced by `d`.
  virtual Context withTimeout(const Context& parent, Duration d) const = 0;
};

// The real clock: wall time from the system, waits on the steady clock.
const Clock& systemClock();

// Duration arithmetic that stops at the representable limits instead of
// overflowing. Configured values can be absurdly large, and a wrapped sum
// turns "in a very long time" into "long ago".
Duration addSaturated(Duration a, Duration b);
Duration mulSaturated(Duration d, std::int64_t k);
// `n` times `unit`, for turning configured seconds, minutes or days into a
// duration.
Duration scaleSaturated(std::int64_t n, Duration unit);

// A time point moved by `d`, held at the clock's first or last
// representable instant.
template <class C, class Dur>
std::chrono::time_point<C, Dur> addSaturated(std::chrono::time_point<C, Dur> t, Duration d) {
  using TimePoint = std::chrono::time_point<C, Dur>;
  const Dur step = std::chrono::duration_cast<Dur>(d);
  typename Dur::rep out{};
  if (__builtin_add_overflow(t.time_since_epoch().count(), step.count(), &out)) {
    return step.count() > 0 ? TimePoint::max() : TimePoint::min();
  }
  return TimePoint(Dur(out));
}

}  // namespace base
