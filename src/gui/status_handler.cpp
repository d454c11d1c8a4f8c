#include "gui/status_handler.h"

#include <chrono>

#include "base/text.h"
#include "gui/time_text.h"

namespace gui {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kRecentManualReconnect = 5s;
constexpr std::int64_t kDefaultResultTimeoutSec = 8;

std::string closingIn(std::int64_t seconds) {
  return "Closing in " + std::to_string(seconds) + " seconds\u2026";
}

}  // namespace

std::string lockLabelText(bool netLockEnabled, bool hasController, const netlock::LockState& state) {
  if (!netLockEnabled) return "Network: Lock disabled";
  if (!hasController) return "Network: Helper unavailable";
  if (state == netlock::LockLocked) return "Network: LOCKED (kill switch active)";
  if (state == netlock::LockSuppressed) return "Network: Unlocked (manual override)";
  if (state == netlock::LockUnavailable) return "Network: Helper unavailable";
  return "Network: Unlocked";
}

std::string lockAlertLine(bool netLockEnabled, bool hasController, const netlock::LockState& state) {
  if (!netLockEnabled) return "";
  if (hasController && state == netlock::LockLocked) {
    return "Network Lock is ACTIVE: all other network traffic is blocked until reconnected.";
  }
  std::string why;
  if (!hasController || state == netlock::LockUnavailable) {
    why = "helper unavailable";
  } else if (state == netlock::LockSuppressed) {
    why = "released by hand until the VPN connects again";
  } else {
    // The lock is asked for right after the drop is reported; until the
    // helper has answered it is not in force.
    why = "not engaged yet";
  }
  return "Network lock is enabled but not in force: " + why;
}

std::string alertMessage(const config::Config& cfg, const std::string& details, const std::string& lockLine) {
  std::string msg = "VPN disconnected.\n" + details;
  if (cfg.AlertOnly) {
    msg +=
        "\n\nAlert-only mode: Telvix will not reconnect automatically.\nPress Confirm to acknowledge and stop the "
        "alert sound.\nPress Reconnect to stop the alert sound and attempt a reconnect now.";
  } else {
    msg +=
        "\n\nPress Confirm to acknowledge and stop the alert sound.\nPress Reconnect to stop the alert sound and "
        "attempt a reconnect.";
  }
  if (!lockLine.empty()) msg += "\n\n" + lockLine;
  if (cfg.AlertMinDurationSec > 0) {
    msg += "\n\nThe alert sound plays for at least " +
           std::to_string(config::ClampAlertMinDuration(cfg.AlertMinDurationSec)) + " seconds.";
  }
  return msg;
}

StatusHandler::StatusHandler(Deps deps, config::Config cfg) : d_(std::move(deps)), cfg_(std::move(cfg)) {
  if (d_.clock == nullptr) d_.clock = &base::systemClock();
}

void StatusHandler::SetConfig(const config::Config& cfg) {
  cfg_ = cfg;
  // A save that configures the first connection offers the reconnect at
  // once, without a restart.
  RefreshReconnect();
}

void StatusHandler::RefreshReconnect() {
  const bool offered = !base::trimmed(cfg_.VPNEntryName).empty() && !manualRunning_ && !d_.engine->Reconnecting();
  if (reconnectOffered_ == offered) return;
  reconnectOffered_ = offered;
  d_.view->SetReconnectEnabled(offered);
}

base::Time StatusHandler::now() const {
  return base::Time::localFromWall(d_.clock->now());
}

void StatusHandler::Run(const base::Context& ctx, monitor::StatusChannel& statuses, const std::atomic<bool>& running) {
  // The running flag is read when the status is handled, not when it
  // arrived: a status of a run the user has just stopped must not paint
  // the switch area of the stopped one. The flag outlives what is posted
  // (the tray application drops its posted work when it goes).
  while (auto st = statuses.receive(ctx)) {
    if (ctx.done()) return;
    d_.post([self = shared_from_this(), s = std::move(*st), &running] { self->Handle(s, running.load()); });
  }
}

void StatusHandler::Handle(const monitor::Status& s, bool running) {
  const bool changed = !havePrevious_ || previousConnected_ != s.Connected;

  const std::string text = (s.Connected ? "Connected: " : "DISCONNECTED: ") + s.Details;
  if (text != lastStatusText_) {
    lastStatusText_ = text;
    d_.view->SetStatusText(text);
  }
  const Rgb circle = s.Connected ? kConnectedGreen : kDisconnectedRed;
  if (circle_ != circle) {
    circle_ = circle;
    d_.view->SetCircleColor(circle);
  }
  const Rgb area = running ? circle : kIdleGrey;
  if (area_ != area) {
    area_ = area;
    d_.view->SetSwitchAreaColor(area);
  }
  if (changed) d_.view->SetLastChange("Last change: " + longLocalTime(s.Time));

  if (s.Connected) {
    if (alertShown_) {
      StopAlarm();
      d_.view->CloseAlert();
      alertShown_ = false;
    }
    acknowledged_ = false;
    if (havePrevious_ && !previousConnected_) {
      if (cfg_.ReconnectSuccessPopupEnabled) {
        ShowResult("Reconnect", "Reconnect succeeded.");
        d_.log.info("reconnect success popup shown", {logging::Int("timeout_sec", resultTimeout()),
                                                      logging::Bool("no_autoclose", cfg_.ReconnectSuccessNoAutoClose)});
      }
      if (cfg_.ReconnectSuccessSoundEnabled && !manualReconnectRecent()) d_.alarm->BeepSuccess();
    }
  } else if (!alertShown_ && !acknowledged_) {
    std::string sound = base::trimmed(cfg_.AlertSoundPath);
    if (sound.empty()) sound = d_.defaultSoundPath;
    d_.alarm->Started();
    d_.alarm->Loop(sound);
    alertShown_ = true;
    alertDetails_ = s.Details;
    alertText_ = currentAlertText();
    d_.view->ShowAlert(alertText_, [weak = weak_from_this()](bool confirm) {
      if (auto self = weak.lock()) self->alertReply(confirm);
    });
  }

  if (changed && cfg_.Notifications) {
    d_.notifier->Notify(kNotifyVPN, "Telvix", (s.Connected ? "VPN connected: " : "VPN disconnected: ") + s.Details);
  }
  if (changed) {
    const char* kind = !s.Connected ? "Disconnected" : havePrevious_ ? "Reconnected" : "Connected";
    d_.history->Add(kind, s.Details, "monitor", s.Time);
  }
  previousConnected_ = s.Connected;
  havePrevious_ = true;
  RefreshLockLabel();
  RefreshReconnect();
}

void StatusHandler::alertReply(bool confirm) {
  StopAlarm();
  alertShown_ = false;
  if (confirm) {
    acknowledged_ = true;
    return;
  }
  if (base::trimmed(cfg_.VPNEntryName).empty()) {
    d_.view->ShowInfo("Reconnect", "Please select a VPN entry in Settings before attempting a reconnect.");
    return;
  }
  acknowledged_ = true;
  ManualReconnect();
}

void StatusHandler::ManualReconnect() {
  // A second attempt cannot start over a running one (the monitor refuses
  // it), and reporting that refusal as a failed reconnect would be wrong.
  if (manualRunning_ || d_.engine->Reconnecting()) {
    d_.view->ShowInfo("Reconnect", "A reconnect attempt is already under way.");
    RefreshReconnect();
    return;
  }
  manualRunning_ = true;
  RefreshReconnect();
  manualReconnectNs_.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(d_.clock->now().time_since_epoch()).count());
  const std::string entry = base::trimmed(cfg_.VPNEntryName);
  d_.history->Add("Reconnect requested", entry, "ui", now());
  d_.spawn([self = shared_from_this(), entry] { self->reconnectTask(entry); });
}

// On a task of its own: the attempt may take up to 90 seconds, and the
// application may have quit and gone by the time it returns. Its outcome
// therefore goes through the user-interface thread, where the work of a
// gone application is dropped, and never touches the history or the window
// from here.
void StatusHandler::reconnectTask(const std::string& entry) {
  const monitor::ReconnectResult res = d_.engine->ReconnectNow();
  std::string kind, detail, message;
  if (res.error) {
    kind = "Reconnect failed";
    detail = res.error->message();
    message = "Reconnect failed: " + res.error->message();
  } else if (res.ok) {
    kind = "Reconnect succeeded";
    detail = entry;
    message = "Reconnect succeeded.";
  } else {
    kind = "Reconnect did not succeed";
    detail = entry;
    message = "Reconnect did not succeed.";
  }
  const bool ok = res.ok && !res.error;
  const base::Time at = now();
  d_.post([self = shared_from_this(), ok, kind, detail, message, at] {
    self->manualRunning_ = false;
    self->RefreshReconnect();
    self->d_.history->Add(kind, detail, "ui", at);
    if (ok)
      self->ShowResult("Reconnect", message);
    else
      self->d_.view->ShowInfo("Reconnect", message);
  });
}

bool StatusHandler::manualReconnectRecent() const {
  const std::int64_t at = manualReconnectNs_.load();
  if (at == 0) return false;
  const auto nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(d_.clock->now().time_since_epoch()).count();
  return nowNs - at < std::chrono::duration_cast<std::chrono::nanoseconds>(kRecentManualReconnect).count();
}

void StatusHandler::StopAlarm() {
  const auto minimum = std::chrono::seconds(config::ClampAlertMinDuration(cfg_.AlertMinDurationSec));
  const base::Duration remaining = d_.alarm->Stop(minimum);
  if (remaining > base::Duration::zero()) {
    const auto rounded = std::chrono::round<std::chrono::seconds>(remaining);
    d_.log.info("alert sound kept playing until minimum duration",
                {logging::String("remaining", base::formatDuration(rounded))});
  }
}

void StatusHandler::MonitoringChanged(bool running) {
  if (!running) {
    // The user turned the watch off: an alarm that plays on (an alert up,
    // or its minimum time after an answer) is stopped at once.
    d_.alarm->StopNow();
    if (alertShown_) {
      d_.view->CloseAlert();
      alertShown_ = false;
    }
    // The next run starts a fresh outage: its first drop alerts.
    acknowledged_ = false;
  }
  area_ = running && circle_ ? *circle_ : kIdleGrey;
  d_.view->SetSwitchAreaColor(*area_);
}

std::string StatusHandler::currentAlertText() const {
  const bool has = d_.engine->HasLockController();
  const netlock::LockState state = has ? d_.engine->LockState() : netlock::LockState();
  return alertMessage(cfg_, alertDetails_, lockAlertLine(cfg_.NetLockEnabled, has, state));
}

void StatusHandler::RefreshLockLabel() {
  const bool has = d_.engine->HasLockController();
  const netlock::LockState state = has ? d_.engine->LockState() : netlock::LockState();
  d_.view->SetLockText(lockLabelText(cfg_.NetLockEnabled, has, state));
  // The lock is engaged after the drop was reported, so the alert that
  // reported it learns of it here.
  if (!alertShown_) return;
  std::string text = alertMessage(cfg_, alertDetails_, lockAlertLine(cfg_.NetLockEnabled, has, state));
  if (text == alertText_) return;
  alertText_ = std::move(text);
  d_.view->SetAlertText(alertText_);
}

std::int64_t StatusHandler::resultTimeout() const {
  return cfg_.ReconnectSuccessTimeoutSec < 1 ? kDefaultResultTimeoutSec : cfg_.ReconnectSuccessTimeoutSec;
}

void StatusHandler::ShowResult(const std::string& title, const std::string& message) {
  if (countdown_) countdown_->stop.cancel();
  countdown_.reset();
  const bool noAutoClose = d_.prefs ? d_.prefs->Bool("reconnect_success_no_autoclose", cfg_.ReconnectSuccessNoAutoClose)
                                    : cfg_.ReconnectSuccessNoAutoClose;
  auto cd = std::make_shared<Countdown>();
  cd->id = ++resultSeq_;
  cd->stop = base::Context::background().withCancel();
  cd->timeout = resultTimeout();
  cd->remaining = cd->timeout;
  cd->active = !noAutoClose;
  cd->counts = !noAutoClose;
  countdown_ = cd;
  const std::string label = noAutoClose ? "Auto-close disabled" : closingIn(cd->timeout);
  d_.view->ShowResult(title, message, label, noAutoClose, [weak = weak_from_this(), cd](bool checked) {
    if (auto self = weak.lock()) self->resultToggled(cd, checked);
  });
  if (cd->counts) d_.spawn([self = shared_from_this(), cd] { self->runCountdown(cd); });
}

void StatusHandler::resultToggled(const std::shared_ptr<Countdown>& cd, bool checked) {
  if (d_.prefs) d_.prefs->SetBool("reconnect_success_no_autoclose", checked);
  cfg_.ReconnectSuccessNoAutoClose = checked;
  // A dialog that opened with auto-close off has no countdown to restart.
  if (!cd->counts) return;
  {
    std::lock_guard lock(cd->mu);
    cd->active = !checked;
    cd->remaining = cd->timeout;
  }
  if (cd == countdown_) d_.view->SetResultCountdown(checked ? "Auto-close disabled" : closingIn(cd->timeout));
}

void StatusHandler::Close() {
  if (countdown_) countdown_->stop.cancel();
  countdown_.reset();
}

void StatusHandler::runCountdown(const std::shared_ptr<Countdown>& cd) {
  for (;;) {
    d_.clock->withTimeout(cd->stop, std::chrono::seconds(1)).wait();
    if (cd->stop.done()) return;
    std::int64_t taken = 0;
    {
      std::lock_guard lock(cd->mu);
      if (!cd->active) continue;
      taken = cd->remaining--;
    }
    if (taken <= 1) {
      d_.post([self = shared_from_this(), cd] { self->closeResult(cd); });
      return;
    }
    d_.post([self = shared_from_this(), cd, left = taken - 1] {
      if (self->countdown_ == cd) self->d_.view->SetResultCountdown(closingIn(left));
    });
  }
}

void StatusHandler::closeResult(const std::shared_ptr<Countdown>& cd) {
  if (countdown_ != cd) return;
  d_.view->SetResultCountdown("Closing\u2026");
  d_.view->HideResult();
  d_.log.info("reconnect result dialog auto-closed", {logging::Int("timeout_sec", cd->timeout)});
}

}  // namespace gui
