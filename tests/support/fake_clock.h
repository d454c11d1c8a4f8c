#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/clock.h"

namespace testsupport {

// A clock that moves only when the test advances it. Timeouts created
// through it end when the test's advance passes them, so code that waits
// for minutes runs in microseconds.
//
// advance() moves the wall and the steady side together, as real time
// passing does; stepWall() moves only the wall side, as a time sync or a
// manual change of the system time does. Timeouts follow the steady side.
class FakeClock final : public base::Clock {
 public:
  explicit FakeClock(base::WallTime start = base::WallTime(std::chrono::hours(24 * 365 * 55)))
      : now_(start), steady_(base::SteadyTime(std::chrono::hours(24 * 10))) {}

  base::WallTime now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }

  base::SteadyTime steadyNow() const override {
    std::lock_guard lock(mu_);
    return steady_;
  }

  base::Context withTimeout(const base::Context& parent, base::Duration d) const override {
    auto ctx = parent.withCancel();
    {
      std::lock_guard lock(mu_);
      if (d.count() > 0) {
        timers_.push_back({base::addSaturated(steady_, d), ctx});
        cv_.notify_all();
        return ctx;
      }
    }
    ctx.expire();
    return ctx;
  }

  // Moves time forward and ends every timeout that is now due.
  void advance(base::Duration d) {
    std::vector<base::Context> due;
    {
      std::lock_guard lock(mu_);
      now_ = base::addSaturated(now_, d);
      steady_ = base::addSaturated(steady_, d);
      auto it = std::partition(timers_.begin(), timers_.end(), [&](const Timer& t) { return t.at > steady_; });
      for (auto i = it; i != timers_.end(); ++i) due.push_back(i->ctx);
      timers_.erase(it, timers_.end());
    }
    for (auto& c : due) c.expire();
  }

  // Steps the wall clock by `d` (either way) without any time passing: no
  // timeout becomes due.
  void stepWall(base::Duration d) {
    std::lock_guard lock(mu_);
    now_ = base::addSaturated(now_, d);
  }

  // Timeouts that are neither due nor ended otherwise.
  std::size_t pendingTimers() const {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(
        std::count_if(timers_.begin(), timers_.end(), [](const Timer& t) { return !t.ctx.done(); }));
  }

  // Blocks (in real time, at most `limit`) until a pending timeout falls
  // due within `d`: the code under test waits on this clock for something
  // that soon (its next check, say), whatever far deadlines also run.
  bool waitForTimerWithin(base::Duration d, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        const base::SteadyTime by = base::addSaturated(steady_, d);
        if (std::any_of(timers_.begin(), timers_.end(), [&](const Timer& t) { return !t.ctx.done() && t.at <= by; })) {
          return true;
        }
        if (std::chrono::steady_clock::now() > deadline) return false;
        cv_.wait_for(lock, std::chrono::milliseconds(1));
      }
    }
  }

  // Blocks (in real time, at most `limit`) until at least `n` timeouts are
  // pending, i.e. the code under test is waiting on this clock.
  bool waitForTimers(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pendingTimers() < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, std::chrono::milliseconds(1));
    }
    return true;
  }

 private:
  struct Timer {
    base::SteadyTime at;
    base::Context ctx;
  };
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  base::WallTime now_;
  base::SteadyTime steady_;
  mutable std::vector<Timer> timers_;
};

}  // namespace testsupport
