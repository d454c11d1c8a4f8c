#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "monitor/events/source.h"

namespace {

// The platform's source starts on a real system (under Wine, as far as
// Wine implements the notifications) and stops without a notice after.
TEST(PlatformEventSource, StartsAndStopsCleanly) {
  std::atomic<int> changes{0};
  std::atomic<bool> stopped{false};
  std::atomic<int> lateChanges{0};
  auto source = monitor::events::NewPlatformSource();
  ASSERT_TRUE(source);
  auto started = source->Start(
      [&] {
        ++changes;
        if (stopped.load()) ++lateChanges;
      },
      [](const base::Error&) {});
  ASSERT_TRUE(started) << started.error().message();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  source->Stop();
  stopped = true;
  source->Stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(lateChanges.load(), 0);
}

TEST(PlatformEventSource, StopWithoutStartIsHarmless) {
  auto source = monitor::events::NewPlatformSource();
  source->Stop();
}

}  // namespace
