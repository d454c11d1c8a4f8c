#include <chrono>
#include <list>
#include <mutex>
#include <optional>

#include "alert/alert.h"
#include "base/time.h"
#include "config/config.h"

namespace alert {

// Shared with the scheduled stops, which may still be on the timer when the
// MinDuration goes away.
struct MinDuration::State {
  std::function<void()> stopFn;
  const base::Clock* clock;
  // Parent of every scheduled stop; cancelled when the owner goes away.
  base::Context life = base::Context::background().withCancel();

  std::mutex mu;  // guards startedAt, gen, closed and pending
  std::optional<base::SteadyTime> startedAt;
  std::uint64_t gen = 0;
  bool closed = false;
  struct Pending {
    base::Context timer;
    base::Subscription sub;
  };
  std::list<Pending> pending;

  // Runs `fn` once `d` has passed on the clock, unless the owner went away
  // first. Registered outside `mu`: a timer already due runs `fn` at once
  // on this thread, and `fn` takes `mu` itself.
  void after(const std::shared_ptr<State>& self, base::Duration d, std::function<void()> fn) {
    base::Context timer = clock->withTimeout(life, d);
    std::weak_ptr<State> weak = self;
    base::Subscription sub = timer.onDone([weak, fn = std::move(fn)] {
      auto state = weak.lock();
      if (!state) return;
      {
        std::lock_guard lock(state->mu);
        if (state->closed) return;
      }
      fn();
    });
    std::lock_guard lock(mu);
    pending.remove_if([](const Pending& p) { return p.timer.done(); });
    if (!timer.done()) pending.push_back(Pending{timer, std::move(sub)});
  }
};

MinDuration::MinDuration(std::function<void()> stopFn, const base::Clock& clock) : s_(std::make_shared<State>()) {
  s_->stopFn = std::move(stopFn);
  s_->clock = &clock;
}

MinDuration::~MinDuration() {
  std::list<State::Pending> pending;
  {
    std::lock_guard lock(s_->mu);
    s_->closed = true;
    pending.swap(s_->pending);
  }
  // Unregistering waits for nothing; a stop already running on the timer
  // holds its own reference to the state.
  pending.clear();
  s_->life.cancel();
}

void MinDuration::Started() {
  const auto now = s_->clock->steadyNow();
  std::lock_guard lock(s_->mu);
  ++s_->gen;
  s_->startedAt = now;
}

base::Duration MinDuration::Stop(base::Duration minimum) {
  std::unique_lock lock(s_->mu);
  if (!s_->startedAt) {
    lock.unlock();
    s_->stopFn();
    return base::Duration::zero();
  }
  const base::Duration played = s_->clock->steadyNow() - *s_->startedAt;
  const base::Duration remaining = minimum - played;
  if (remaining <= base::Duration::zero()) {
    lock.unlock();
    s_->stopFn();
    return base::Duration::zero();
  }
  const std::uint64_t gen = s_->gen;
  lock.unlock();
  std::weak_ptr<State> weak = s_;
  s_->after(s_, remaining, [weak, gen] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard l(self->mu);
      if (self->gen != gen) return;  // a newer alarm owns the sound now
    }
    self->stopFn();
  });
  return remaining;
}

namespace {

// Whole seconds, halves away from zero.
base::Duration roundToSeconds(base::Duration d) {
  using std::chrono::seconds;
  const auto half = std::chrono::duration_cast<base::Duration>(seconds(1)) / 2;
  return std::chrono::duration_cast<seconds>(d + half);
}

}  // namespace

base::Duration StopAlarm(MinDuration& alarm, std::int64_t minSeconds, const logging::Logger& log) {
  const auto minimum = base::scaleSaturated(config::ClampAlertMinDuration(minSeconds), std::chrono::seconds(1));
  const base::Duration remaining = alarm.Stop(minimum);
  if (remaining > base::Duration::zero()) {
    log.info("alert sound kept playing until minimum duration",
             {logging::String("remaining", base::formatDuration(roundToSeconds(remaining)))});
  }
  return remaining;
}

}  // namespace alert
