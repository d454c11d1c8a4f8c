#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "alert/alert.h"
#include "support/fake_clock.h"
#include "support/memory_log.h"

namespace {

using namespace std::chrono_literals;
using base::Duration;

struct Alarm {
  testsupport::FakeClock clock;
  std::atomic<int> stops{0};
  alert::MinDuration md{[this] { ++stops; }, clock};
};

TEST(MinDurationTest, StopsNowOrWhenTheMinimumIsReached) {
  struct Case {
    const char* name;
    std::optional<Duration> startedBefore;  // none: never started
    Duration minimum;
    Duration wantRemaining;
  };
  const Case cases[] = {
      {"never started", std::nullopt, 5s, 0s}, {"no minimum", 2s, 0s, 0s},
      {"negative minimum", 2s, -5s, 0s},       {"minimum already played", 6s, 5s, 0s},
      {"minimum played exactly", 5s, 5s, 0s},  {"two seconds into five", 2s, 5s, 3s},
      {"just started", 0s, 10s, 10s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Alarm a;
    if (c.startedBefore) {
      a.md.Started();
      a.clock.advance(*c.startedBefore);
    }
    EXPECT_EQ(a.md.Stop(c.minimum), c.wantRemaining);
    if (c.wantRemaining == 0s) {
      EXPECT_EQ(a.stops, 1);
      EXPECT_EQ(a.clock.pendingTimers(), 0u);
      continue;
    }
    EXPECT_EQ(a.stops, 0) << "the sound must go on until the minimum";
    a.clock.advance(c.wantRemaining - 1ms);
    EXPECT_EQ(a.stops, 0);
    a.clock.advance(1ms);
    EXPECT_EQ(a.stops, 1);
    a.clock.advance(1h);
    EXPECT_EQ(a.stops, 1) << "one stop per Stop";
  }
}

TEST(MinDurationTest, NewAlarmCancelsTheScheduledStopOfTheOldOne) {
  Alarm a;
  a.md.Started();
  a.clock.advance(2s);
  ASSERT_EQ(a.md.Stop(5s), 3s);
  a.clock.advance(1s);
  a.md.Started();  // the next outage's alarm
  a.clock.advance(10s);
  EXPECT_EQ(a.stops, 0) << "the old stop would have cut the new alarm short";

  // The new alarm ends with its own Stop, measured from its own start.
  EXPECT_EQ(a.md.Stop(15s), 5s);
  a.clock.advance(5s);
  EXPECT_EQ(a.stops, 1);
}

TEST(MinDurationTest, LaterStopWithinTheSameAlarmStillStopsIt) {
  // Two acknowledgements of one outage (the dialog's Confirm, then the
  // connected status) both schedule; the sound must end at the first due
  // one and a second stop call does no harm.
  Alarm a;
  a.md.Started();
  ASSERT_EQ(a.md.Stop(5s), 5s);
  a.clock.advance(1s);
  ASSERT_EQ(a.md.Stop(5s), 4s);
  a.clock.advance(4s);
  EXPECT_EQ(a.stops, 2);
}

TEST(MinDurationTest, MeasuresOnTheSteadyClockNotTheWallClock) {
  Alarm a;
  a.md.Started();
  a.clock.advance(1s);
  a.clock.stepWall(-1h);  // the user sets the system clock back
  EXPECT_EQ(a.md.Stop(5s), 4s);
  a.clock.stepWall(2h);
  EXPECT_EQ(a.md.Stop(5s), 4s);
}

TEST(MinDurationTest, DestroyedAlarmDropsItsPendingStop) {
  testsupport::FakeClock clock;
  std::atomic<int> stops{0};
  {
    alert::MinDuration md([&] { ++stops; }, clock);
    md.Started();
    ASSERT_EQ(md.Stop(5s), 5s);
  }
  clock.advance(10s);
  EXPECT_EQ(stops, 0);
}

TEST(MinDurationTest, RealTimerStopsAfterTheRemainingTime) {
  std::atomic<int> stops{0};
  alert::MinDuration md([&] { ++stops; });
  md.Started();
  const auto start = std::chrono::steady_clock::now();
  const Duration remaining = md.Stop(50ms);
  ASSERT_GT(remaining, 0s);
  while (stops == 0 && std::chrono::steady_clock::now() - start < 5s) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(stops, 1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

TEST(StopAlarmTest, ClampsTheMinimumAndLogsWhatRemains) {
  struct Case {
    const char* name;
    std::int64_t minSeconds;
    Duration confirmAfter;
    Duration wantRemaining;
    const char* wantLogged;  // null: no line
  };
  const Case cases[] = {
      {"ten seconds confirmed at four", 10, 4s, 6s, "\"remaining\":\"6s\""},
      {"half seconds round up", 10, 4500ms, 5500ms, "\"remaining\":\"6s\""},
      {"below half rounds down", 10, 4600ms, 5400ms, "\"remaining\":\"5s\""},
      {"above the limit is an hour", 5000, 0s, 3600s, "\"remaining\":\"1h0m0s\""},
      {"negative is none", -3, 0s, 0s, nullptr},
      {"minimum over", 3, 4s, 0s, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Alarm a;
    auto sink = std::make_shared<testsupport::MemoryLog>();
    a.md.Started();
    a.clock.advance(c.confirmAfter);
    EXPECT_EQ(alert::StopAlarm(a.md, c.minSeconds, testsupport::memoryLogger(sink)), c.wantRemaining);
    const std::string msg = "alert sound kept playing until minimum duration";
    if (c.wantLogged == nullptr) {
      EXPECT_EQ(sink->count(msg), 0);
      EXPECT_EQ(a.stops, 1);
    } else {
      EXPECT_EQ(sink->count(msg), 1);
      EXPECT_NE(sink->text().find(c.wantLogged), std::string::npos) << sink->text();
      EXPECT_NE(sink->text().find("\"level\":\"info\""), std::string::npos);
      EXPECT_EQ(a.stops, 0);
    }
  }
}

}  // namespace
