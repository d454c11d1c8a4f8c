#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace base {

using Duration = std::chrono::nanoseconds;
using SteadyTime = std::chrono::steady_clock::time_point;

// "context canceled" and "context deadline exceeded", the two ways a context ends.
extern const Error ErrCanceled;
extern const Error ErrDeadlineExceeded;

// Unregisters a callback when destroyed (or when reset() is called).
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> release) : release_(std::move(release)) {}
  Subscription(Subscription&& o) noexcept : release_(std::move(o.release_)) { o.release_ = nullptr; }
  Subscription& operator=(Subscription&& o) noexcept {
    if (this != &o) {
      reset();
      release_ = std::move(o.release_);
      o.release_ = nullptr;
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { reset(); }
  void reset() {
    if (release_) {
      auto r = std::move(release_);
      release_ = nullptr;
      r();
    }
  }

 private:
  std::function<void()> release_;
};

// Cancellation with an optional deadline. A context ends when it is
// cancelled, when its deadline passes, or when its parent ends; once ended it
// stays ended and `err()` says why. Copies share one state. Contexts are safe
// to use from any thread.
class Context {
 public:
  // The root context: never ends, cannot be cancelled.
  static Context background();

  Context withCancel() const;
  Context withTimeout(Duration d) const;
  Context withDeadline(SteadyTime t) const;

  // Ends this context (and its children) with ErrCanceled. Has no effect on
  // the background context or on a context that already ended.
  void cancel() const;
  // Ends this context with ErrDeadlineExceeded; for clocks that keep their
  // own time (a test clock ends its timers this way).
  void expire() const;

  bool done() const;
  std::optional<Error> err() const;
  std::optional<SteadyTime> deadline() const;

  // Blocks until the context ends.
  void wait() const;
  // Blocks until the context ends or `d` passes; returns done().
  bool waitFor(Duration d) const;

  // Runs `fn` once when the context ends, on the thread that ends it, or at
  // once on this thread if it already ended. Destroying the subscription
  // before then unregisters `fn`.
  Subscription onDone(std::function<void()> fn) const;
  // The same for a waiter that sleeps no longer than deadline() by itself
  // (see waitUntilDeadline): `fn` runs when the context is canceled or its
  // parent ends, and the deadline costs no timer.
  Subscription onDoneSelfTimed(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  Context child(std::optional<SteadyTime> deadline) const;
  std::shared_ptr<State> s_;
};

// Waits on `cv` (with `lock` held) until `ready()` holds or `ctx` is over,
// sleeping no longer than ctx's deadline. The waker subscribes with
// onDoneSelfTimed and notifies `cv`.
template <class Lock, class Ready>
void waitUntilDeadline(std::condition_variable& cv, Lock& lock, const Context& ctx, Ready ready) {
  const auto over = [&] { return ready() || ctx.done(); };
  if (const auto deadline = ctx.deadline()) {
    cv.wait_until(lock, *deadline, over);
  } else {
    cv.wait(lock, over);
  }
}

// A one-shot signal, like a closed channel: once set it stays set.
class Event {
 public:
  Event();
  void set() const;
  bool isSet() const;
  // Waits until set or until ctx ends; returns isSet().
  bool wait(const Context& ctx) const;
  bool waitFor(Duration d) const;
  // True when both handles refer to the same signal.
  bool isSameAs(const Event& o) const { return s_ == o.s_; }

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace base
