#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"

namespace base {

const Error ErrCanceled("context canceled");
const Error ErrDeadlineExceeded("context deadline exceeded");

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool cancellable = true;
  bool done = false;
  std::optional<Error> err;
  std::optional<SteadyTime> deadline;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t nextID = 0;
  Subscription parentLink;  // keeps the child registered with its parent
  // A deadline is handed to the deadline timer only once a callback needs
  // it (armed). Until then the context is over as soon as its deadline has
  // passed, which done() and err() see for themselves and waiters sleep
  // until: a monitor's wait for its next tick then costs no other thread a
  // wake-up. The armed entry is taken out as soon as the context ends or is
  // dropped.
  bool armed = false;
  std::weak_ptr<State> timerKey;  // set with the deadline

  ~State();
  void end(const Error& why);
  // Under mu: the deadline has passed and nothing ended the context yet
  // (unarmed, or the timer has not come round to it).
  bool lapsed() const { return !done && deadline && std::chrono::steady_clock::now() >= *deadline; }
  // Under mu: ended, or its deadline passed.
  bool over() const { return done || lapsed(); }
};

namespace {

// Ends contexts whose deadline has passed. One thread for the process,
// started on first use and never destroyed, so contexts may outlive main's
// static destructors without touching a dead timer.
class DeadlineTimer {
 public:
  static DeadlineTimer& get() {
    static DeadlineTimer* t = new DeadlineTimer();
    return *t;
  }

  void add(SteadyTime when, const std::weak_ptr<Context::State>& s) {
    bool first = false;
    {
      std::lock_guard lock(mu_);
      first = queue_.empty() || when < queue_.begin()->first;
      queue_.emplace(when, s);
      if (!started_) {
        started_ = true;
        std::thread([this] { loop(); }).detach();
      }
    }
    // The thread sleeps until the first deadline; a later one changes
    // nothing, and waking it for nothing costs two context switches.
    if (first) cv_.notify_one();
  }

  // Most deadlines never come: the work finishes first and the context is
  // canceled or dropped. Taking the entry out spares the thread a wake-up
  // at a time nobody waits for any more. The thread is not woken: if this
  // was the first entry, it wakes at that time once and finds the next.
  void remove(SteadyTime when, const std::weak_ptr<Context::State>& key) {
    std::lock_guard lock(mu_);
    for (auto [it, end] = queue_.equal_range(when); it != end; ++it) {
      if (!it->second.owner_before(key) && !key.owner_before(it->second)) {
        queue_.erase(it);
        return;
      }
    }
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      // A copy: the entry may be taken out while this thread sleeps.
      const SteadyTime when = first->first;
      if (std::chrono::steady_clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      auto weak = first->second;
      queue_.erase(first);
      lock.unlock();
      if (auto s = weak.lock()) s->end(ErrDeadlineExceeded);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<SteadyTime, std::weak_ptr<Context::State>> queue_;
  bool started_ = false;
};

}  // namespace

// Dropped without being ended (ending took the entry out already).
Context::State::~State() {
  if (armed && !done) DeadlineTimer::get().remove(*deadline, timerKey);
}

void Context::State::end(const Error& why) {
  std::map<std::uint64_t, std::function<void()>> cbs;
  bool wasArmed = false;
  {
    std::lock_guard lock(mu);
    if (done || !cancellable) return;
    // What done() and err() may already have reported stays the reason.
    err = lapsed() ? ErrDeadlineExceeded : why;
    done = true;
    wasArmed = armed;
    cbs.swap(callbacks);
  }
  cv.notify_all();
  if (wasArmed) DeadlineTimer::get().remove(*deadline, timerKey);
  for (auto& [id, fn] : cbs) fn();
}

namespace {

// `arm`: the callback must run at the deadline, so the timer takes it on.
// Waiters that sleep until deadline() themselves pass false.
Subscription subscribe(const std::shared_ptr<Context::State>& s, std::function<void()> fn, bool arm) {
  std::unique_lock lock(s->mu);
  if (s->over()) {
    lock.unlock();
    s->end(ErrDeadlineExceeded);  // no-op when it had ended already
    fn();
    return {};
  }
  if (!s->cancellable) return {};  // background never ends
  auto id = s->nextID++;
  s->callbacks.emplace(id, std::move(fn));
  const bool armNow = arm && s->deadline && !s->armed;
  if (armNow) s->armed = true;
  const auto deadline = s->deadline;
  lock.unlock();
  std::weak_ptr<Context::State> weak = s;
  if (armNow) DeadlineTimer::get().add(*deadline, weak);
  return Subscription([weak, id] {
    if (auto st = weak.lock()) {
      std::lock_guard l(st->mu);
      st->callbacks.erase(id);
    }
  });
}

}  // namespace

Context Context::background() {
  static const auto root = [] {
    auto s = std::make_shared<State>();
    s->cancellable = false;
    return s;
  }();
  return Context(root);
}

Context Context::child(std::optional<SteadyTime> deadline) const {
  auto s = std::make_shared<State>();
  auto parentDeadline = this->deadline();
  if (parentDeadline && (!deadline || *parentDeadline < *deadline)) deadline = parentDeadline;
  s->deadline = deadline;
  std::weak_ptr<State> weak = s;
  if (deadline) s->timerKey = weak;
  auto parent = s_;
  // A child ends with its parent, so the parent's deadline must fire.
  s->parentLink = subscribe(
      parent, [weak, parent] {
        if (auto st = weak.lock()) st->end(*parent->err);
      },
      true);
  if (deadline && std::chrono::steady_clock::now() >= *deadline) s->end(ErrDeadlineExceeded);
  return Context(s);
}

Context Context::withCancel() const { return child(std::nullopt); }
Context Context::withTimeout(Duration d) const {
  return child(std::chrono::steady_clock::now() + d);
}
Context Context::withDeadline(SteadyTime t) const { return child(t); }

void Context::cancel() const { s_->end(ErrCanceled); }
void Context::expire() const { s_->end(ErrDeadlineExceeded); }

bool Context::done() const {
  std::lock_guard lock(s_->mu);
  return s_->over();
}

std::optional<Error> Context::err() const {
  std::lock_guard lock(s_->mu);
  if (s_->lapsed()) return ErrDeadlineExceeded;
  return s_->err;
}

std::optional<SteadyTime> Context::deadline() const {
  std::lock_guard lock(s_->mu);
  return s_->deadline;
}

void Context::wait() const {
  std::unique_lock lock(s_->mu);
  if (s_->deadline) {
    s_->cv.wait_until(lock, *s_->deadline, [&] { return s_->done; });
    return;
  }
  s_->cv.wait(lock, [&] { return s_->done; });
}

bool Context::waitFor(Duration d) const {
  std::unique_lock lock(s_->mu);
  SteadyTime until = addSaturated(std::chrono::steady_clock::now(), d);
  if (s_->deadline && *s_->deadline < until) until = *s_->deadline;
  s_->cv.wait_until(lock, until, [&] { return s_->done; });
  return s_->over();
}

Subscription Context::onDone(std::function<void()> fn) const { return subscribe(s_, std::move(fn), true); }
Subscription Context::onDoneSelfTimed(std::function<void()> fn) const {
  return subscribe(s_, std::move(fn), false);
}

struct Event::State {
  std::mutex mu;
  std::condition_variable cv;
  bool set = false;
};

Event::Event() : s_(std::make_shared<State>()) {}

void Event::set() const {
  {
    std::lock_guard lock(s_->mu);
    s_->set = true;
  }
  s_->cv.notify_all();
}

bool Event::isSet() const {
  std::lock_guard lock(s_->mu);
  return s_->set;
}

bool Event::wait(const Context& ctx) const {
  auto s = s_;
  auto sub = ctx.onDoneSelfTimed([s] {
    std::lock_guard lock(s->mu);
    s->cv.notify_all();
  });
  std::unique_lock lock(s_->mu);
  waitUntilDeadline(s_->cv, lock, ctx, [&] { return s_->set; });
  return s_->set;
}

bool Event::waitFor(Duration d) const {
  std::unique_lock lock(s_->mu);
  return s_->cv.wait_for(lock, d, [&] { return s_->set; });
}

}  // namespace base
