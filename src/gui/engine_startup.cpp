/*
 * Runs the engine directly on the TrayStart it is given: the configuration and the monitor are
 * held here, while the logger, store, secrets and lock controller are read from that struct.
 * Monitor calls go through current(), which builds a monitor on first use when Configure has not
 * supplied one. The struct is held by reference, so it must outlive the engine.
 */
#include "gui/engine_startup.h"

#include <iostream>
#include <mutex>

#include "gui/prefs.h"

namespace gui {
namespace {

class StartupEngine final : public Engine {
 public:
  explicit StartupEngine(app::TrayStart& s) : s_(s), cfg_(std::make_shared<const config::Config>(s.cfg)) {}

  std::shared_ptr<const config::Config> Config() const override {
    std::lock_guard lock(mu_);
    return cfg_;
  }

  std::optional<base::Error> Configure(std::shared_ptr<const config::Config> cfg, const Prefs* prefs) override {
    std::optional<base::Error> failure;
    if (s_.closeLog) s_.closeLog();
    if (auto init = logging::InitLogger(*cfg)) {
      s_.log = init->logger;
      s_.closeLog = init->close;
    } else {
      failure = init.error();
    }
    // The preferences go into a copy, so s_.deps stays as the start-up left it.
    app::MonitorDeps deps = s_.deps;
    deps.prefs = prefs;
    auto mon = app::createMonitor(*cfg, s_.log, deps);
    // Taken only for the swap, so Config() does not wait while the monitor is built; configuration
    // and monitor change under the same lock.
    std::lock_guard lock(mu_);
    cfg_ = std::move(cfg);
    monitor_ = std::move(mon);
    return failure;
  }

  logging::Logger Logger() const override { return s_.log; }
  connstore::Store* Store() const override { return s_.deps.store.get(); }
  secret::Store* Secrets() const override { return s_.deps.secrets.get(); }

  void StartMonitoring(const base::Context& ctx, std::shared_ptr<monitor::StatusChannel> statuses) override {
    if (auto m = current()) (void)m->StartAsync(ctx, std::move(statuses));
  }
  void StopMonitoring() override {
    if (auto m = current()) m->Stop();
  }
  monitor::ReconnectResult ReconnectNow() override {
    auto m = current();
    if (!m) return {.error = base::Error("no monitor")};
    return m->ReconnectNow();
  }

  bool HasLockController() const override { return s_.controller != nullptr; }
  netlock::LockState LockState() const override {
    return s_.controller ? s_.controller->State() : netlock::LockState(netlock::LockUnavailable);
  }
  base::Result<void> UnlockNow(const base::Context& ctx) override {
    if (!s_.controller) return base::ok();
    return s_.controller->UnlockNow(ctx);
  }

  void Shutdown() override {
    StopMonitoring();
    if (s_.closeLog) s_.closeLog();
  }

 private:
  // Hands out a shared pointer, so a monitor in the middle of a long ReconnectNow stays alive even
  // if Configure replaces it meanwhile, and the mutex is not held during the call.
  std::shared_ptr<monitor::Monitor> current() const {
    std::lock_guard lock(mu_);
    if (!monitor_) monitor_ = app::createMonitor(*cfg_, s_.log, s_.deps);
    return monitor_;
  }

  app::TrayStart& s_;
  mutable std::mutex mu_;
  std::shared_ptr<const config::Config> cfg_;
  mutable std::shared_ptr<monitor::Monitor> monitor_;
};

}  // namespace

std::unique_ptr<Engine> NewStartupEngine(app::TrayStart& start) {
  return std::make_unique<StartupEngine>(start);
}

}  // namespace gui
