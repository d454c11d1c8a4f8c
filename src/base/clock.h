#pragma once

#include <chrono>

#include "base/context.h"

namespace base {

using WallTime = std::chrono::system_clock::time_point;

// Time as code that waits sees it. Production code uses systemClock(); tests
// inject a clock they advance by hand so that waits of minutes take no time.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime now() const = 0;
  // A child of `parent` that also ends, with ErrDeadlineExceeded, once this
  // clock has advanced by `d`.
  virtual Context withTimeout(const Context& parent, Duration d) const = 0;
};

// The real clock: wall time from the system, waits on the steady clock.
const Clock& systemClock();

}  // namespace base
