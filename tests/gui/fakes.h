/*
 * Implements the GUI's view, alarm, notifier and engine interfaces in memory, so that code driving
 * them can be tested without a window, sound or a real monitor. The fakes record calls in public
 * containers and counters and return what the test has set beforehand. Callbacks handed to the
 * view are stored until the test runs them, and the engine keeps the status channel it was started
 * with so the test can feed it. The alarm, the notifier and the engine's lock state are guarded by
 * mutexes; the view has no lock and belongs to one thread.
 */
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "gui/alarm.h"
#include "gui/engine.h"
#include "gui/notifier.h"
#include "gui/status_view.h"
#include "helper/client.h"
#include "support/fake_clock.h"

namespace gui {
// Colours print as rgb(r, g, b) in a failed expectation.
inline void PrintTo(const Rgb& c, std::ostream* os) {
  *os << "rgb(" << c.r << ", " << c.g << ", " << c.b << ")";
}
}  // namespace gui

namespace guitest {

// Records what the handler shows.
class FakeView final : public gui::StatusView {
 public:
  void SetStatusText(const std::string& t) override { statusTexts.push_back(t); }
  void SetCircleColor(gui::Rgb c) override { circle.push_back(c); }
  void SetSwitchAreaColor(gui::Rgb c) override { area.push_back(c); }
  void SetLastChange(const std::string& t) override { lastChange = t; }
  void SetLockText(const std::string& t) override { lock = t; }
  void ShowAlert(const std::string& m, std::function<void(bool)> r) override {
    alerts.push_back(m);
    // Held until the test answers. A second alert replaces this callback, while alerts keeps both
    // texts.
    reply = std::move(r);
    alertUp = true;
  }
  // Overwrites the newest text instead of appending, so the size of alerts counts alerts shown and
  // not edits. An alert must have been shown before, since back() needs an element.
  void SetAlertText(const std::string& m) override { alerts.back() = m; }
  void CloseAlert() override {
    alertUp = false;
    // With the callback gone, answer() after a close would throw std::bad_function_call.
    reply = nullptr;
  }
  void ShowInfo(const std::string& title, const std::string& text) override { infos.push_back(title + ": " + text); }
  void ShowResult(const std::string& title, const std::string& message, const std::string& cd, bool noAutoClose,
                  std::function<void(bool)> t) override {
    results.push_back(title + ": " + message);
    // Starts the list afresh, so countdowns holds the first text of the current result followed by
    // its later updates, and nothing from an earlier result.
    countdowns = {cd};
    resultNoAutoClose = noAutoClose;
    toggled = std::move(t);
    resultUp = true;
  }
  void SetResultCountdown(const std::string& t) override { countdowns.push_back(t); }
  // Lowers the flag only; the toggle callback and the recorded texts stay readable after the
  // result is hidden.
  void HideResult() override { resultUp = false; }
  void SetReconnectEnabled(bool enabled) override { reconnectEnabled.push_back(enabled); }

  // The user answers the alert.
  void answer(bool confirm) {
    // The callback is moved out and the flag lowered before the call, because the callback may
    // close the alert or raise another one. A new alert then keeps its own reply and its alertUp
    // of true.
    auto r = std::move(reply);
    alertUp = false;
    r(confirm);
  }

  std::vector<std::string> statusTexts, alerts, infos, results, countdowns;
  std::vector<gui::Rgb> circle, area;
  std::vector<bool> reconnectEnabled;
  std::string lastChange, lock;
  std::function<void(bool)> reply, toggled;
  bool alertUp = false, resultUp = false, resultNoAutoClose = false;
};

// The alarm with its minimum duration measured on a fake clock.
class FakeAlarm final : public gui::Alarm {
 public:
  // The clock is held by reference and must outlive the alarm.
  explicit FakeAlarm(const base::Clock& clock) : clock_(clock) {}
  void Started() override {
    std::lock_guard l(mu);
    started = clock_.steadyNow();
    calls.push_back("started");
  }
  void Loop(const std::string& path) override {
    std::lock_guard l(mu);
    calls.push_back("loop " + path);
  }
  // Returns the part of the minimum still to run, cut off at zero. With a minimum of 5 s, a stop 2
  // s after Started gives 3 s and a stop after 8 s gives zero; without any Started it is zero too.
  // The start time is kept, so a second Stop measures from the same moment.
  base::Duration Stop(base::Duration minimum) override {
    std::lock_guard l(mu);
    calls.push_back("stop");
    if (!started) return base::Duration::zero();
    const base::Duration remaining = minimum - (clock_.steadyNow() - *started);
    return remaining > base::Duration::zero() ? remaining : base::Duration::zero();
  }
  void StopNow() override {
    std::lock_guard l(mu);
    calls.push_back("stop now");
  }
  void BeepSuccess() override {
    std::lock_guard l(mu);
    calls.push_back("beep success");
  }
  void BeepDisconnect() override {
    std::lock_guard l(mu);
    calls.push_back("beep disconnect");
  }
  // Compares whole strings, so a loop is counted together with its path, as "loop " plus that
  // path.
  int count(const std::string& call) const {
    std::lock_guard l(mu);
    return static_cast<int>(std::count(calls.begin(), calls.end(), call));
  }

  mutable std::mutex mu;
  std::vector<std::string> calls;
  std::optional<base::SteadyTime> started;

 private:
  const base::Clock& clock_;
};

// Keeps title and text joined in sent and the kind at the same index of kinds. Both are appended
// under one lock, so the lists stay aligned.
class FakeNotifier final : public gui::Notifier {
 public:
  void Notify(const std::string& kind, const std::string& title, const std::string& text) override {
    std::lock_guard l(mu);
    sent.push_back(title + ": " + text);
    kinds.push_back(kind);
  }
  // Returns a copy, which the caller can walk without holding the lock while further notifications
  // arrive.
  std::vector<std::string> all() const {
    std::lock_guard l(mu);
    return sent;
  }
  mutable std::mutex mu;
  std::vector<std::string> sent, kinds;
};

// The running program, with a monitor the test feeds by hand.
class FakeEngine final : public gui::Engine {
 public:
  // The configuration is shared as const: whoever took it from Config() keeps that snapshot after
  // Configure swaps in another.
  explicit FakeEngine(config::Config cfg) : cfg_(std::make_shared<const config::Config>(std::move(cfg))) {}

  std::shared_ptr<const config::Config> Config() const override { return cfg_; }
  // Accepts any configuration and ignores the preferences. The pointer is swapped without a lock,
  // so this must not overlap Config() on another thread.
  std::optional<base::Error> Configure(std::shared_ptr<const config::Config> cfg, const gui::Prefs*) override {
    cfg_ = std::move(cfg);
    ++configured;
    return std::nullopt;
  }
  logging::Logger Logger() const override { return log; }
  connstore::Store* Store() const override { return store; }
  secret::Store* Secrets() const override { return nullptr; }
  // No thread is started; the channel is kept for the test to feed. A second start replaces it,
  // and StopMonitoring leaves it in place.
  void StartMonitoring(const base::Context&, std::shared_ptr<monitor::StatusChannel> ch) override {
    ++starts;
    statuses = std::move(ch);
  }
  void StopMonitoring() override { ++stops; }
  monitor::ReconnectResult ReconnectNow() override {
    // Counted before the hook runs, so a test can see that the attempt has begun while the hook
    // still blocks. The result is read after the hook, which may therefore still change it.
    ++reconnects;
    if (duringReconnect) duringReconnect();
    return reconnectResult;
  }
  bool Reconnecting() const override { return autoReconnecting.load(); }
  bool HasLockController() const override { return hasController; }
  netlock::LockState LockState() const override {
    std::lock_guard l(mu);
    return lockState;
  }
  base::Result<void> UnlockNow(const base::Context&) override {
    ++unlocks;
    if (duringUnlock) duringUnlock();
    // Taken only after the hook, so the hook can call LockState without deadlocking on this
    // non-recursive mutex and still sees the state from before the unlock.
    std::lock_guard l(mu);
    lockState = std::string(netlock::LockSuppressed);
    return base::ok();
  }
  void Shutdown() override { ++shutdowns; }

  // The connection editor's collaborators, as the test sets them.
  std::shared_ptr<connstore::Store> SharedStore() const override { return sharedStore; }
  std::shared_ptr<secret::Store> SharedSecrets() const override { return sharedSecrets; }
  std::shared_ptr<provision::Provisioner> Provisioner() const override { return provisioner; }
  std::shared_ptr<vpnconn::TunnelHelper> TunnelHelper() const override { return tunnelHelper; }
  std::shared_ptr<connstore::Store> sharedStore;
  std::shared_ptr<secret::Store> sharedSecrets;
  std::shared_ptr<provision::Provisioner> provisioner;
  std::shared_ptr<vpnconn::TunnelHelper> tunnelHelper;

  // Settings dialog.
  std::shared_ptr<helper::Client> HelperClient() const override { return helperClient; }
  // Not owned, and separate from sharedStore: setting one leaves the other null.
  connstore::Store* store = nullptr;
  std::shared_ptr<helper::Client> helperClient;

  logging::Logger log;
  std::shared_ptr<monitor::StatusChannel> statuses;
  monitor::ReconnectResult reconnectResult{.ok = true};
  // Runs inside ReconnectNow, on the reconnect's task (an attempt that takes its time).
  std::function<void()> duringReconnect;
  // Runs inside UnlockNow, on the caller's thread (a helper that takes its
  // time to answer).
  std::function<void()> duringUnlock;
  // An automatic attempt under way (the monitor's own).
  std::atomic<bool> autoReconnecting{false};
  bool hasController = true;
  // Guards lockState; it is mutable so that the const LockState can take it.
  mutable std::mutex mu;
  netlock::LockState lockState{netlock::LockUnlocked};
  // Atomic because a test may poll them while another thread is inside the engine.
  std::atomic<int> starts{0}, stops{0}, reconnects{0}, unlocks{0}, shutdowns{0}, configured{0};

 private:
  std::shared_ptr<const config::Config> cfg_;
};

}  // namespace guitest
