#pragma once

#include <QMenu>
#include <QObject>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "gui/alarm.h"
#include "gui/engine.h"
#include "gui/history.h"
#include "gui/notifier.h"
#include "gui/placement.h"
#include "gui/prefs.h"
#include "gui/status_handler.h"
#include "gui/window/main_window.h"

namespace gui {

// What the tray application is built from. Everything with a default may
// be left empty.
struct TrayDeps {
  Engine* engine = nullptr;
  Prefs* prefs = nullptr;
  Alarm* alarm = nullptr;
  Notifier* notifier = nullptr;
  const base::Clock* clock = &base::systemClock();
  QPixmap icon;
  std::string defaultSoundPath;
  // The run's cancellation context and its release.
  base::Context ctx = base::Context::background();
  std::function<void()> releaseContext;
  // Defaults: the platform's placement, QTimer, a detached thread,
  // callOnMain, and whether the desktop offers a system tray.
  std::unique_ptr<Placement> placement;
  std::function<void(int ms, std::function<void()>)> delay;
  Spawner spawn;
  Poster post;
  std::optional<bool> trayAvailable;
  // Whether the desktop offers a system tray now (default: the toolkit's
  // answer). With `trayAvailable` unset it is asked at start and then every
  // kTrayProbeMs while there is none, so a tray host that starts after
  // Telvix still gets the icon.
  std::function<bool()> trayProbe;
  // Dialogs of later parts of the program; an unset one shows that the
  // feature is not in this build.
  std::function<void()> openSettings, exportLogs, viewLogs, checkUpdates;
  // The background update checker: run on a task of its own from Start
  // until the application ends.
  std::function<void(const base::Context&)> runUpdateChecker;
};

// How long a quit may take before the window says what it waits for.
inline constexpr int kQuitBusyDelayMs = 100;
// How often a desktop without a system tray is asked again.
inline constexpr int kTrayProbeMs = 2000;
// How often the lock controller's state (while the lock is enabled) and
// whether the monitor runs a reconnect attempt are read again: both change
// without a status of their own.
inline constexpr int kLockPollMs = 1000;

// The tray application: the main window, the tray icon and menu, the start
// and stop of monitoring, the window geometry and the close handler.
class TrayApp : public QObject {
  Q_OBJECT

 public:
  explicit TrayApp(TrayDeps deps);
  ~TrayApp() override;

  // Sets the lock label, starts the status handler task, shows the window
  // and restores its stored geometry.
  void Start();

  void StartMonitoring();
  // `byUser` false: a restart for a saved configuration, not the user
  // turning the watch off, so an outage the user has answered stays
  // answered (the new run's first drop report alerts no one again).
  void StopMonitoring(bool byUser = true);
  void SaveGeometry();
  void RestoreGeometry();
  void BringOnScreen();
  void ShowWindow();
  void HideWindow();
  // Stops monitoring and releases the network lock on a task of its own
  // (a helper that does not answer takes its full request time), the
  // window showing what it waits for; then leaves the event loop.
  void Quit();
  void CloseRequested();
  void UnlockNetworkNow();

  bool Running() const { return running_.load(); }
  MainWindow* Window() const { return window_; }
  QSystemTrayIcon* Tray() const { return tray_; }
  QMenu* TrayMenu() const { return menu_; }
  StatusHandler& Handler() const { return *handler_; }
  History& HistoryList() const { return *history_; }
  std::shared_ptr<monitor::StatusChannel> Statuses() const { return statuses_; }

 private:
  void leaveEventLoop();
  void buildTray();
  void watchForTray();
  void notYet(const char* what);
  void stopStatusTask();
  void finishQuit();

  TrayDeps d_;
  // Cleared when the application goes away: what its parts posted to the
  // user-interface thread and has not run yet is then dropped, not run
  // against the parts it captured.
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  logging::Logger log_;
  std::shared_ptr<const config::Config> cfg_;
  std::atomic<bool> running_{false};
  bool syncing_ = false;
  bool quitting_ = false;
  MainWindow* window_ = nullptr;
  QSystemTrayIcon* tray_ = nullptr;
  QMenu* menu_ = nullptr;
  std::unique_ptr<History> history_;
  std::shared_ptr<StatusHandler> handler_;
  std::shared_ptr<monitor::StatusChannel> statuses_ = std::make_shared<monitor::StatusChannel>(8);
  base::Context taskCtx_ = base::Context::background();
  std::thread statusTask_;
  std::thread updateTask_;
  // Releases the lock at Quit; joined when the application goes.
  std::thread quitTask_;
  bool quitFinished_ = false;
  QTimer* lockPoll_ = nullptr;
};

}  // namespace gui
