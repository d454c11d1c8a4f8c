/*
 * Checks that time arithmetic stops at the ends of the representable range instead of wrapping
 * around: first for plain durations, then for time points, and last for a context given the
 * longest timeout there is. The arithmetic cases are pure comparisons, while the context test runs
 * on the system clock and really waits.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

using namespace std::chrono_literals;

namespace {

constexpr auto kMax = base::Duration::max();
constexpr auto kMin = base::Duration::min();

// The least value has a magnitude one above the greatest, so negating it must clamp. In
// nanoseconds 106751 days is 9,223,286,400,000,000,000, just below the 64-bit limit of about
// 9.22337e18, so that case must come out exact.
TEST(SaturatingDurationTest, StopsAtTheLimits) {
  struct Case {
    const char* name;
    base::Duration got;
    base::Duration want;
  } cases[] = {
      {"add in range", base::addSaturated(5s, -7s), -2s},
      {"add past max", base::addSaturated(kMax - 1ns, 2ns), kMax},
      {"add past min", base::addSaturated(kMin + 1ns, -2ns), kMin},
      {"double max", base::mulSaturated(kMax, 2), kMax},
      {"negative times large", base::mulSaturated(-1s, INT64_MAX), kMin},
      {"min times -1", base::mulSaturated(kMin, -1), kMax},
      {"seconds", base::scaleSaturated(7, 1s), 7s},
      {"huge seconds", base::scaleSaturated(INT64_MAX, 1s), kMax},
      {"huge negative days", base::scaleSaturated(INT64_MIN / 2, 24h), kMin},
      {"days at the edge", base::scaleSaturated(106751, 24h), 106751 * 24h},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(SaturatingDurationTest, TimePointsStopAtTheClockEnds) {
  const base::SteadyTime t(1000h);
  EXPECT_EQ(base::addSaturated(t, 1s), t + 1s);
  EXPECT_EQ(base::addSaturated(t, kMax), base::SteadyTime::max());
  EXPECT_EQ(base::addSaturated(base::SteadyTime(-1000h), kMin), base::SteadyTime::min());
  EXPECT_EQ(base::addSaturated(base::WallTime::max() - 1s, 2s), base::WallTime::max());
}

TEST(SystemClockTest, TimeoutsTooLongToRepresentNeverEnd) {
  const auto& clock = base::systemClock();
  const auto parent = base::Context::background().withCancel();
  const auto endless = clock.withTimeout(parent, kMax);
  // A deadline that wrapped around would lie in the past and end this wait at once.
  EXPECT_FALSE(endless.waitFor(20ms));
  parent.cancel();
  EXPECT_TRUE(endless.done()) << "the parent still ends it";

  const auto shortOne = clock.withTimeout(base::Context::background(), 1ms);
  EXPECT_TRUE(shortOne.waitFor(5s));
  EXPECT_EQ(shortOne.err()->message(), "context deadline exceeded");
}

}  // namespace
