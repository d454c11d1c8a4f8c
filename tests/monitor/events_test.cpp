#include <gtest/gtest.h>

#include "monitor/events/source.h"

namespace {

// The platform's source starts on this system (under Wine, as far as Wine
// implements the notifications) and gives back what it holds when it
// stops: a second source starts as well after it. That notices arrive, and
// none after Stop, is shown in the netns lane, where the test can change a
// network of its own.
TEST(PlatformEventSource, StartsHereAndStartsAgainAfterStop) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto source = monitor::events::NewPlatformSource();
    ASSERT_TRUE(source);
    auto started = source->Start([] {}, [](const base::Error&) {});
    ASSERT_TRUE(started) << started.error().message();
    source->Stop();
    source->Stop();
  }
}

TEST(PlatformEventSource, StopWithoutStartIsHarmless) {
  auto source = monitor::events::NewPlatformSource();
  source->Stop();
}

}  // namespace
