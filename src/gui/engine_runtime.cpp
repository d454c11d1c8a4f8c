#include "gui/engine_runtime.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace gui {
namespace {

class RuntimeEngine final : public Engine {
 public:
  explicit RuntimeEngine(runtime::Program& p) : p_(p) {
    worker_ = std::thread([this] { work(); });
  }
  ~RuntimeEngine() override {
    {
      std::lock_guard lock(mu_);
      ending_ = true;
    }
    cv_.notify_all();
    worker_.join();
  }

  std::shared_ptr<const config::Config> Config() const override { return p_.Config(); }
  // The root lays the preferences over the environment before it starts
  // the logger, so there is no second logger to start here.
  // A stop still on its way would otherwise reach the monitor the caller
  // starts next (the settings dialog stops, reconfigures and starts again),
  // so it is waited for first.
  std::optional<base::Error> Configure(std::shared_ptr<const config::Config> cfg, const Prefs*) override {
    drain();
    p_.ReplaceConfig(std::move(cfg));
    return std::nullopt;
  }
  logging::Logger Logger() const override { return p_.Log(); }
  connstore::Store* Store() const override { return p_.Store().get(); }
  secret::Store* Secrets() const override { return p_.Secrets().get(); }

  // Starts and stops run in the order they were asked for. A stop waits
  // for its run to end (a check or a lock request under way, a reconnect
  // attempt of up to 90 seconds), so it runs on the engine's own task, never
  // on the user-interface thread; a start asked for while a stop is on its
  // way runs after it there, instead of finding the ending run alive and
  // doing nothing. With nothing ahead of it a start returns at once anyway,
  // so it runs here.
  void StartMonitoring(const base::Context& ctx, std::shared_ptr<monitor::StatusChannel> statuses) override {
    std::unique_lock lock(mu_);
    if (!jobs_.empty() || busy_) {
      jobs_.push_back([&p = p_, ctx, statuses = std::move(statuses)] { (void)p.StartMonitoring(ctx, statuses); });
      lock.unlock();
      cv_.notify_all();
      return;
    }
    busy_ = true;
    lock.unlock();
    (void)p_.StartMonitoring(ctx, std::move(statuses));
    lock.lock();
    busy_ = false;
    lock.unlock();
    cv_.notify_all();
  }
  void StopMonitoring() override {
    enqueue([&p = p_] { p.StopMonitoring(); });
  }
  monitor::ReconnectResult ReconnectNow() override {
    auto m = p_.CurrentMonitor();
    if (!m) m = p_.NewMonitor();
    return m->ReconnectNow();
  }
  bool Reconnecting() const override {
    const auto m = p_.CurrentMonitor();
    return m && m->Reconnecting();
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
    drain();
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
  void enqueue(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_all();
  }

  // Waits until every start and stop asked for so far has run.
  void drain() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return jobs_.empty() && !busy_; });
  }

  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return ending_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      busy_ = true;
      lock.unlock();
      job();
      lock.lock();
      busy_ = false;
      cv_.notify_all();
    }
  }

  runtime::Program& p_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool busy_ = false;
  bool ending_ = false;
  std::thread worker_;
};

}  // namespace

std::unique_ptr<Engine> NewRuntimeEngine(runtime::Program& program) {
  return std::make_unique<RuntimeEngine>(program);
}

}  // namespace gui
