#pragma once

// An in-memory keyring for tests and benchmarks: counts operations, refuses
// values over the OS limit like the real backends, and can be told to fail
// a chosen write or delete.
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "secret/kv.h"

namespace testsupport {

class MemoryKv final : public secret::Kv {
 public:
  using Entries = std::map<std::string, std::string, std::less<>>;

  MemoryKv() = default;
  // A keyring holding a captured state, for reading it as a reader would.
  explicit MemoryKv(Entries entries) : entries_(std::move(entries)) {}

  base::Result<void> set(std::string_view key, std::string_view value) override {
    std::lock_guard lock(mu_);
    ++sets_;
    if (failSetAt_ != 0 && sets_ == failSetAt_) return base::fail(std::string("injected write failure"));
    if (value.size() > secret::kMaxValueSize) return base::fail(secret::ErrSetDataTooBig);
    entries_[std::string(key)] = std::string(value);
    changed();
    return base::ok();
  }

  base::Result<std::string> get(std::string_view key) override {
    std::lock_guard lock(mu_);
    ++gets_;
    if (failGets_) return base::fail(std::string("injected read failure"));
    const auto it = entries_.find(key);
    if (it == entries_.end()) return base::fail(secret::ErrNotFound);
    return it->second;
  }

  base::Result<void> remove(std::string_view key) override {
    std::lock_guard lock(mu_);
    ++removes_;
    if (failRemoveAt_ != 0 && removes_ == failRemoveAt_) return base::fail(std::string("injected delete failure"));
    const auto it = entries_.find(key);
    if (it == entries_.end()) return base::fail(secret::ErrNotFound);
    entries_.erase(it);
    changed();
    return base::ok();
  }

  // Fails the k-th write (or delete) counted from now, 1-based; 0 disarms.
  void failSetAt(int k) {
    std::lock_guard lock(mu_);
    failSetAt_ = k == 0 ? 0 : sets_ + k;
  }
  void failRemoveAt(int k) {
    std::lock_guard lock(mu_);
    failRemoveAt_ = k == 0 ? 0 : removes_ + k;
  }
  void failGets(bool on) {
    std::lock_guard lock(mu_);
    failGets_ = on;
  }
  // Called with the whole content after every change that took effect.
  void onChange(std::function<void(const Entries&)> fn) {
    std::lock_guard lock(mu_);
    onChange_ = std::move(fn);
  }

  void put(std::string key, std::string value) {
    std::lock_guard lock(mu_);
    entries_[std::move(key)] = std::move(value);
  }
  Entries entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  bool contains(std::string_view key) const {
    std::lock_guard lock(mu_);
    return entries_.find(key) != entries_.end();
  }
  int sets() const { return sets_; }
  int gets() const { return gets_; }
  int removes() const { return removes_; }
  int operations() const { return sets_ + gets_ + removes_; }
  void resetCounts() {
    std::lock_guard lock(mu_);
    sets_ = gets_ = removes_ = 0;
    failSetAt_ = failRemoveAt_ = 0;
  }

 private:
  void changed() {
    if (onChange_) onChange_(entries_);
  }

  mutable std::mutex mu_;
  Entries entries_;
  int sets_ = 0, gets_ = 0, removes_ = 0;
  int failSetAt_ = 0, failRemoveAt_ = 0;
  bool failGets_ = false;
  std::function<void(const Entries&)> onChange_;
};

}  // namespace testsupport
