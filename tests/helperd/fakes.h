#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "helperd/firewall.h"
#include "helperd/store.h"

namespace helperd::testing {

// Records what the lock asked of the firewall; can be told to fail or to
// report its rules as tampered with.
class FakeFirewall final : public Firewall {
 public:
  base::Result<void> Apply(const LockPlan& plan) override {
    std::lock_guard lock(mu);
    if (failApply) return base::fail("firewall refused");
    applied.push_back(plan);
    inForce = plan;
    // Applying again undoes reported tampering: after a test sets this to false, the next
    // successful Apply makes Intact true.
    intact = true;
    return base::ok();
  }
  base::Result<void> Remove() override {
    std::lock_guard lock(mu);
    ++removes;
    inForce.reset();
    return base::ok();
  }
  base::Result<bool> Intact() override {
    std::lock_guard lock(mu);
    return intact;
  }

  // Hold this to read fields while other threads run, but release it before calling a method,
  // which would deadlock.
  std::mutex mu;
  std::vector<LockPlan> applied;
  std::optional<LockPlan> inForce;
  int removes = 0;
  bool intact = true;
  bool failApply = false;
};

class MemorySettings final : public SettingsStore {
 public:
  base::Result<std::optional<Settings>> Load() override {
    if (broken) return base::fail("settings unreadable");
    return value;
  }
  base::Result<void> Save(const Settings& s) override {
    value = s;
    return base::ok();
  }
  base::Result<void> Remove() override {
    value.reset();
    return base::ok();
  }
  std::optional<Settings> value;
  bool broken = false;
};

class MemoryLockStore final : public LockStore {
 public:
  base::Result<std::optional<LockPlan>> Load() override {
    std::lock_guard lock(mu);
    if (broken) return base::fail("lock record unreadable");
    return value;
  }
  base::Result<void> Save(const LockPlan& p) override {
    std::lock_guard lock(mu);
    value = p;
    return base::ok();
  }
  base::Result<void> Clear() override {
    std::lock_guard lock(mu);
    value.reset();
    return base::ok();
  }
  std::mutex mu;
  std::optional<LockPlan> value;
  // Fails Load alone; Save and Clear still work and leave the flag set.
  bool broken = false;
};

}  // namespace helperd::testing
