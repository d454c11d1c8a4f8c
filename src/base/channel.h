#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace base {

// A bounded queue between threads. Nothing here busy-waits: blocked senders
// and receivers sleep until there is room, a value, or their context ends.
template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Queues `v` when there is room; never blocks.
  bool tryOffer(T v) {
    {
      std::lock_guard lock(mu_);
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(v));
    }
    cv_.notify_all();
    return true;
  }

  // Waits for room until `ctx` ends. Returns false when the value was not sent.
  bool send(const Context& ctx, T v) {
    auto sub = wakeOn(ctx);
    std::unique_lock lock(mu_);
    waitUntilDeadline(cv_, lock, ctx, [&] { return items_.size() < capacity_; });
    if (items_.size() >= capacity_) return false;
    items_.push_back(std::move(v));
    lock.unlock();
    cv_.notify_all();
    return true;
  }

  std::optional<T> tryReceive() {
    std::optional<T> v;
    {
      std::lock_guard lock(mu_);
      if (items_.empty()) return v;
      v.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    cv_.notify_all();
    return v;
  }

  // Waits for a value until `ctx` ends; a value already queued is returned
  // even when `ctx` has ended.
  std::optional<T> receive(const Context& ctx) {
    auto sub = wakeOn(ctx);
    std::unique_lock lock(mu_);
    waitUntilDeadline(cv_, lock, ctx, [&] { return !items_.empty(); });
    std::optional<T> v;
    if (items_.empty()) return v;
    v.emplace(std::move(items_.front()));
    items_.pop_front();
    lock.unlock();
    cv_.notify_all();
    return v;
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  Subscription wakeOn(const Context& ctx) {
    return ctx.onDoneSelfTimed([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
};

}  // namespace base
