#include "base/clock.h"

namespace base {
namespace {

class SystemClock final : public Clock {
 public:
  WallTime now() const override { return std::chrono::system_clock::now(); }
  Context withTimeout(const Context& parent, Duration d) const override {
    return parent.withTimeout(d);
  }
};

}  // namespace

const Clock& systemClock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace base
