#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "config/config.h"
#include "gui/alarm.h"
#include "gui/engine.h"
#include "gui/history.h"
#include "gui/notifier.h"
#include "gui/prefs.h"
#include "gui/status_view.h"
#include "gui/ui_thread.h"
#include "logging/logger.h"
#include "monitor/monitor.h"

namespace gui {

// Runs a function on a task of its own.
using Spawner = std::function<void(std::function<void()>)>;

// The lock label for the configuration and the controller's state.
std::string lockLabelText(bool netLockEnabled, bool hasController, const netlock::LockState& state);

// What the disconnect alert says about the network lock: nothing when it
// is disabled, that it blocks all other traffic only when it is in force,
// and otherwise why it is not.
std::string lockAlertLine(bool netLockEnabled, bool hasController, const netlock::LockState& state);

// The text of the "Disconnect Alert" dialog; `lockLine` is lockAlertLine's.
std::string alertMessage(const config::Config& cfg, const std::string& details, const std::string& lockLine);

// Turns every status into what the user sees and hears, and runs the
// manual reconnect. All state lives on the user-interface thread except
// the manual-reconnect time and the countdown of the result dialog.
class StatusHandler : public std::enable_shared_from_this<StatusHandler> {
 public:
  struct Deps {
    StatusView* view = nullptr;
    Alarm* alarm = nullptr;
    Notifier* notifier = nullptr;
    History* history = nullptr;
    Engine* engine = nullptr;
    Prefs* prefs = nullptr;
    const base::Clock* clock = &base::systemClock();
    logging::Logger log;
    Poster post;
    Spawner spawn;
    // The built-in default alarm file; empty when none is carried.
    std::string defaultSoundPath;
  };

  StatusHandler(Deps deps, config::Config cfg);

  // The configuration the handler reads (replaced after a settings save).
  void SetConfig(const config::Config& cfg);
  const config::Config& Config() const { return cfg_; }

  // The status handler task: receives until ctx ends and posts each status;
  // `running` is read when the posted status is handled.
  void Run(const base::Context& ctx, monitor::StatusChannel& statuses, const std::atomic<bool>& running);

  // One status, on the user-interface thread.
  void Handle(const monitor::Status& s, bool running);
  // "Reconnect Now".
  void ManualReconnect();
  // Stops the alarm honouring its minimum duration.
  void StopAlarm();
  // Monitoring was turned on or off (the switch, the tray menu, a settings
  // save). Off silences the alarm at once and closes the alert: nothing is
  // watched any more. Either way the switch area shows what is true now.
  void MonitoringChanged(bool running);
  // The lock label, and the lock line of an alert that is up, from the
  // lock controller's state now.
  void RefreshLockLabel();
  // "Reconnect Now" is offered when a connection is configured and no
  // attempt runs: neither the manual one started here nor the monitor's own.
  void RefreshReconnect();
  void ShowResult(const std::string& title, const std::string& message);
  // The window is going: ends the result dialog's countdown, and nothing
  // it has queued touches the window afterwards.
  void Close();

  bool AlertShown() const { return alertShown_; }
  bool Acknowledged() const { return acknowledged_; }

 private:
  struct Countdown {
    std::uint64_t id = 0;
    base::Context stop = base::Context::background();
    std::mutex mu;
    bool active = false;
    std::int64_t remaining = 0;
    std::int64_t timeout = 0;
    bool counts = false;  // opened with auto-close on
  };

  void alertReply(bool confirm);
  void reconnectTask(const std::string& entry);
  void resultToggled(const std::shared_ptr<Countdown>& cd, bool checked);
  void runCountdown(const std::shared_ptr<Countdown>& cd);
  void closeResult(const std::shared_ptr<Countdown>& cd);
  bool manualReconnectRecent() const;
  std::string currentAlertText() const;
  std::int64_t resultTimeout() const;
  base::Time now() const;

  Deps d_;
  config::Config cfg_;

  bool havePrevious_ = false;
  bool previousConnected_ = false;
  std::string lastStatusText_;
  std::optional<Rgb> circle_;
  std::optional<Rgb> area_;
  bool alertShown_ = false;
  std::string alertDetails_;  // of the status that raised the alert up
  std::string alertText_;     // the alert's text as shown
  bool acknowledged_ = false;
  std::atomic<std::int64_t> manualReconnectNs_{0};
  std::uint64_t resultSeq_ = 0;
  std::shared_ptr<Countdown> countdown_;  // the current result dialog's
  bool manualRunning_ = false;            // from the request until its outcome is shown
  std::optional<bool> reconnectOffered_;
};

}  // namespace gui
