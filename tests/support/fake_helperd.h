#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "helperd/firewall.h"
#include "helperd/lock.h"
#include "helperd/server.h"
#include "helperd/service.h"
#include "helperd/store.h"
#include "helperd/tunnels.h"

namespace helperd::testing {

// Records what the lock asked of the firewall; can be told to fail or to
// report its rules as tampered with. Also the fuzz target's firewall, with
// keepApplied off: it applies millions of plans and keeps only the one in
// force.
class FakeFirewall final : public Firewall {
 public:
  base::Result<void> Apply(const LockPlan& plan) override {
    std::lock_guard lock(mu);
    if (failApply) return base::fail("firewall refused");
    if (keepApplied) applied.push_back(plan);
    inForce = plan;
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

  std::mutex mu;
  std::vector<LockPlan> applied;
  std::optional<LockPlan> inForce;
  int removes = 0;
  bool intact = true;
  bool failApply = false;
  bool keepApplied = true;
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
  bool broken = false;
};

// The helper service over the fakes above, answering version "9.9.9",
// served by a real listener (the test's socket or pipe) on a thread of its
// own until the object ends. `lockOptions` lets a test look names up itself.
class ServedHelper {
 public:
  explicit ServedHelper(LockOptions lockOptions = {})
      : service{std::make_shared<LockManager>(firewall, std::make_shared<MemoryLockStore>(), logging::Logger{},
                                              std::move(lockOptions)),
                settings, NewUnsupportedTunnels(), logging::Logger{}, "9.9.9"} {}
  ~ServedHelper() { stop(); }
  ServedHelper(const ServedHelper&) = delete;
  ServedHelper& operator=(const ServedHelper&) = delete;

  void serve(std::unique_ptr<Listener> listener, std::chrono::milliseconds readTimeout) {
    listener_ = std::move(listener);
    thread_ = std::thread([this, readTimeout] {
      (void)Serve(ctx_, *listener_, service, logging::Logger{}, ServeOptions{.readTimeout = readTimeout});
    });
  }
  // Returns once every connection has been answered or dropped.
  void stop() {
    ctx_.cancel();
    if (thread_.joinable()) thread_.join();
  }

  std::shared_ptr<MemorySettings> settings = std::make_shared<MemorySettings>();
  std::shared_ptr<FakeFirewall> firewall = std::make_shared<FakeFirewall>();
  Service service;

 private:
  base::Context ctx_ = base::Context::background().withCancel();
  std::unique_ptr<Listener> listener_;
  std::thread thread_;
};

}  // namespace helperd::testing
