#include "gui/engine_runtime.h"

#include <mutex>
#include <thread>
#include <vector>

namespace gui {
namespace {

class RuntimeEngine final : public Engine {
 public:
  explicit RuntimeEngine(runtime::Program& p) : p_(p) {}
  ~RuntimeEngine() override { joinStops(); }

  std::shared_ptr<const config::Config> Config() const override { return p_.Config(); }
  // The root lays the preferences over the environment before it starts
  // the logger, so there is no second logger to start here.
  // A stop still on its way would otherwise reach the monitor the caller
  // starts next (the settings dialog stops, reconfigures and starts again),
  // so it is waited for first.
  std::optional<base::Error> Configure(std::shared_ptr<const config::Config> cfg, const Prefs*) override {
    joinStops();
    p_.ReplaceConfig(std::move(cfg));
    return std::nullopt;
  }
  logging::Logger Logger() const override { return p_.Log(); }
  connstore::Store* Store() const override { return p_.Store().get(); }
  secret::Store* Secrets() const override { return p_.Secrets().get(); }

  void StartMonitoring(const base::Context& ctx, std::shared_ptr<monitor::StatusChannel> statuses) override {
    (void)p_.StartMonitoring(ctx, std::move(statuses));
  }
  // The root waits for the run to end, a reconnect attempt of up to 90
  // seconds included: never on the user-interface thread.
  void StopMonitoring() override {
    std::lock_guard lock(mu_);
    stops_.emplace_back([&p = p_] { p.StopMonitoring(); });
  }
  monitor::ReconnectResult ReconnectNow() override {
    auto m = p_.CurrentMonitor();
    if (!m) m = p_.NewMonitor();
    return m->ReconnectNow();
  }

  bool HasLockController() const override { return p_.Controller() != nullptr; }
  netlock::LockState LockState() const override {
    const auto c = p_.Controller();
    return c ? c->State() : netlock::LockState(netlock::LockUnavailable);
  }
  base::Result<void> UnlockNow(const base::Context& ctx) override {
    const auto c = p_.Controller();
    if (!c) return base::ok();
    return c->UnlockNow(ctx);
  }
  void Shutdown() override {
    joinStops();
    p_.Shutdown();
  }

  // The connection editor's collaborators.
  std::shared_ptr<connstore::Store> SharedStore() const override { return p_.Store(); }
  std::shared_ptr<secret::Store> SharedSecrets() const override { return p_.Secrets(); }
  std::shared_ptr<provision::Provisioner> Provisioner() const override { return p_.Provisioner(); }
  std::shared_ptr<vpnconn::TunnelHelper> TunnelHelper() const override { return p_.TunnelHelper(); }

  // Settings dialog.
  std::shared_ptr<helper::Client> HelperClient() const override { return p_.HelperClient(); }

 private:
  void joinStops() {
    std::vector<std::thread> stops;
    {
      std::lock_guard lock(mu_);
      stops.swap(stops_);
    }
    for (auto& t : stops) t.join();
  }

  runtime::Program& p_;
  std::mutex mu_;
  std::vector<std::thread> stops_;
};

}  // namespace

std::unique_ptr<Engine> NewRuntimeEngine(runtime::Program& program) {
  return std::make_unique<RuntimeEngine>(program);
}

}  // namespace gui
