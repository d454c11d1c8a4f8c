#include "gui/tray/tray_app.h"

#include <QApplication>
#include <QMessageBox>
#include <QThread>
#include <QTimer>

#include "base/text.h"
#include "gui/ui_thread.h"
#include "version/version.h"

namespace gui {

TrayApp::TrayApp(TrayDeps deps) : d_(std::move(deps)) {
  if (d_.clock == nullptr) d_.clock = &base::systemClock();
  if (!d_.post) d_.post = callOnMain;
  d_.post = [alive = alive_, post = std::move(d_.post)](std::function<void()> fn) {
    post([alive, fn = std::move(fn)] {
      if (alive->load()) fn();
    });
  };
  if (!d_.spawn) d_.spawn = [](std::function<void()> fn) { std::thread(std::move(fn)).detach(); };
  if (!d_.delay) d_.delay = [this](int ms, std::function<void()> fn) { QTimer::singleShot(ms, this, std::move(fn)); };
  if (!d_.trayProbe) d_.trayProbe = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
  const bool probing = !d_.trayAvailable;
  if (probing) d_.trayAvailable = d_.trayProbe();
  log_ = d_.engine->Logger();
  cfg_ = d_.engine->Config();
  taskCtx_ = d_.ctx.withCancel();

  MainWindow::Actions actions;
  actions.reconnect = [this] { handler_->ManualReconnect(); };
  actions.settings = [this] {
    BringOnScreen();
    if (d_.openSettings)
      d_.openSettings();
    else
      notYet("The settings dialog");
  };
  actions.exportLogs = [this] {
    if (d_.exportLogs)
      d_.exportLogs();
    else
      notYet("Log export");
  };
  actions.viewLogs = [this] {
    if (d_.viewLogs)
      d_.viewLogs();
    else
      notYet("The log viewer");
  };
  actions.checkUpdates = [this] {
    if (d_.checkUpdates)
      d_.checkUpdates();
    else
      notYet("The update dialog");
  };
  actions.quit = [this] { Quit(); };
  actions.close = [this] { CloseRequested(); };
  window_ = new MainWindow(d_.icon, !base::trimmed(cfg_->VPNEntryName).empty(), std::move(actions));
  if (!d_.placement) d_.placement = NewPlacement(window_, "Telvix " + version::FullVersion());

  history_ = std::make_unique<History>(
      *d_.prefs, log_, d_.post,
      [this](const History::Labels& labels, const std::string& last) { window_->SetHistory(labels, last); });
  history_->Load();

  StatusHandler::Deps hd;
  hd.view = window_;
  hd.alarm = d_.alarm;
  hd.notifier = d_.notifier;
  hd.history = history_.get();
  hd.engine = d_.engine;
  hd.prefs = d_.prefs;
  hd.clock = d_.clock;
  hd.log = log_;
  hd.post = d_.post;
  hd.spawn = d_.spawn;
  hd.defaultSoundPath = d_.defaultSoundPath;
  handler_ = std::make_shared<StatusHandler>(std::move(hd), *cfg_);

  window_->Switch()->OnChanged = [this](bool on) {
    if (syncing_) return;
    if (on && !running_) StartMonitoring();
    if (!on && running_) StopMonitoring();
  };
  buildTray();
  if (probing && !*d_.trayAvailable) watchForTray();
}

TrayApp::~TrayApp() {
  alive_->store(false);
  // A quit still releasing the lock ends first: its task uses the engine,
  // and the run's context is released after the unlock, as a finished quit
  // does.
  if (quitTask_.joinable()) {
    quitTask_.join();
    if (!quitFinished_ && d_.releaseContext) d_.releaseContext();
  }
  stopStatusTask();
  handler_->Close();
  delete tray_;
  delete menu_;
  delete window_;
}

void TrayApp::stopStatusTask() {
  taskCtx_.cancel();
  if (statusTask_.joinable()) statusTask_.join();
  if (updateTask_.joinable()) updateTask_.join();
}

void TrayApp::buildTray() {
  if (!*d_.trayAvailable) return;
  menu_ = new QMenu;
  menu_->setTitle("Telvix");
  auto add = [this](const QString& text, std::function<void()> fn) {
    QAction* a = menu_->addAction(text);
    a->setObjectName(text);
    connect(a, &QAction::triggered, this, [fn = std::move(fn)] { runUIFunc(fn); });
  };
  add("Show", [this] { ShowWindow(); });
  add("Hide", [this] { HideWindow(); });
  menu_->addSeparator();
  add("Start Monitoring", [this] { StartMonitoring(); });
  add("Stop Monitoring", [this] { StopMonitoring(); });
  add("Unlock network now", [this] { UnlockNetworkNow(); });
  add(QString::fromUtf8("Check for Updates\u2026"), [this] {
    if (d_.checkUpdates)
      d_.checkUpdates();
    else
      notYet("The update dialog");
  });
  add("Settings", [this] {
    BringOnScreen();
    if (d_.openSettings)
      d_.openSettings();
    else
      notYet("The settings dialog");
  });
  menu_->addSeparator();
  add("Quit", [this] { Quit(); });
  tray_ = new QSystemTrayIcon(QIcon(d_.icon));
  tray_->setToolTip("Telvix");
  tray_->setContextMenu(menu_);
  tray_->show();
}

// Until a tray host appears, closing the window quits; from then on it hides
// to the tray like on a desktop that had one from the start.
void TrayApp::watchForTray() {
  d_.delay(kTrayProbeMs, [this] {
    if (tray_ != nullptr) return;
    if (!d_.trayProbe()) {
      watchForTray();
      return;
    }
    d_.trayAvailable = true;
    buildTray();
    log_.info("system tray appeared; tray icon shown");
  });
}

void TrayApp::notYet(const char* what) {
  window_->ShowInfo("Telvix", std::string(what) + " is not part of this build yet.");
}

void TrayApp::Start() {
  handler_->RefreshLockLabel();
  handler_->RefreshReconnect();
  // The lock's state and the monitor's own reconnect attempts change
  // without a status to show them; neither read waits, so polling is cheap.
  lockPoll_ = new QTimer(this);
  lockPoll_->setInterval(kLockPollMs);
  connect(lockPoll_, &QTimer::timeout, this, [this] {
    runUIFunc([this] {
      if (handler_->Config().NetLockEnabled) handler_->RefreshLockLabel();
      handler_->RefreshReconnect();
    });
  });
  lockPoll_->start();
  const auto task = taskCtx_;
  statusTask_ = std::thread([this, task] { handler_->Run(task, *statuses_, running_); });
  if (d_.runUpdateChecker) updateTask_ = std::thread([run = d_.runUpdateChecker, task] { run(task); });
  RestoreGeometry();
  window_->show();
}

void TrayApp::StartMonitoring() {
  if (running_ || quitting_) return;
  running_ = true;
  syncing_ = true;
  window_->Switch()->SetChecked(true);
  syncing_ = false;
  handler_->MonitoringChanged(true);
  d_.engine->StartMonitoring(d_.ctx, statuses_);
}

void TrayApp::StopMonitoring(bool byUser) {
  if (!running_) return;
  running_ = false;
  syncing_ = true;
  window_->Switch()->SetChecked(false);
  syncing_ = false;
  if (byUser) handler_->MonitoringChanged(false);
  d_.engine->StopMonitoring();
}

void TrayApp::SaveGeometry() {
  d_.prefs->SetInt("main_window_width", window_->width());
  d_.prefs->SetInt("main_window_height", window_->height());
  if (const auto pos = d_.placement->WindowPosition()) {
    d_.prefs->SetInt("main_window_x", pos->x());
    d_.prefs->SetInt("main_window_y", pos->y());
  }
}

void TrayApp::RestoreGeometry() {
  const std::int64_t w = d_.prefs->Int("main_window_width");
  const std::int64_t h = d_.prefs->Int("main_window_height");
  if (w > 0 && h > 0)
    window_->resize(static_cast<int>(std::min<std::int64_t>(w, 16384)),
                    static_cast<int>(std::min<std::int64_t>(h, 16384)));
  const auto x = static_cast<int>(std::clamp<std::int64_t>(d_.prefs->Int("main_window_x"), -1000000, 1000000));
  const auto y = static_cast<int>(std::clamp<std::int64_t>(d_.prefs->Int("main_window_y"), -1000000, 1000000));
  if (x == 0 && y == 0) return;
  // The window must be mapped before it can be found and moved.
  d_.delay(400, [this, x, y] {
    winplace::Point p{x, y};
    if (const auto screen = d_.placement->VirtualScreen()) p = winplace::ClampToScreen(p, *screen);
    d_.placement->MoveWindow(QPoint(p.x, p.y));
  });
}

void TrayApp::BringOnScreen() {
  const auto screen = d_.placement->VirtualScreen();
  const auto pos = d_.placement->WindowPosition();
  if (!screen || !pos) return;
  const winplace::Point p = winplace::ClampToScreen({pos->x(), pos->y()}, *screen);
  if (p.x != pos->x() || p.y != pos->y()) d_.placement->MoveWindow(QPoint(p.x, p.y));
}

void TrayApp::ShowWindow() {
  BringOnScreen();
  window_->show();
  window_->raise();
  window_->activateWindow();
  d_.post([this] { window_->update(); });
}

void TrayApp::HideWindow() {
  window_->hide();
}

void TrayApp::UnlockNetworkNow() {
  d_.spawn([this, engine = d_.engine, log = log_, ctx = d_.ctx, post = d_.post, handler = handler_] {
    if (auto r = engine->UnlockNow(ctx); !r) {
      log.warn("unlock network now failed", {logging::Error(r.error())});
    } else {
      log.info("unlock network now executed from tray");
    }
    post([handler] { handler->RefreshLockLabel(); });
  });
}

void TrayApp::Quit() {
  if (quitting_) return;
  quitting_ = true;
  SaveGeometry();
  StopMonitoring();
  // A quit that is over at once shows nothing; one that waits for the
  // helper says so, and the window takes no more clicks.
  QTimer::singleShot(kQuitBusyDelayMs, this, [this] {
    if (quitFinished_) return;
    window_->SetBusy("Quitting: releasing the network lock\u2026");
    if (menu_ != nullptr) {
      for (QAction* a : menu_->actions()) a->setEnabled(false);
    }
  });
  // The status and update tasks end meanwhile; they are joined on the
  // quit's task too, so the user-interface thread waits for none of them.
  taskCtx_.cancel();
  quitTask_ = std::thread([this, engine = d_.engine, post = d_.post] {
    (void)engine->UnlockNow(base::Context::background());
    if (statusTask_.joinable()) statusTask_.join();
    if (updateTask_.joinable()) updateTask_.join();
    post([this] { finishQuit(); });
  });
}

void TrayApp::finishQuit() {
  quitFinished_ = true;
  if (quitTask_.joinable()) quitTask_.join();  // it has posted this as its last step
  if (d_.releaseContext) d_.releaseContext();
  leaveEventLoop();
}

void TrayApp::CloseRequested() {
  if (quitting_) return;  // a quit is under way
  if (*d_.trayAvailable) {
    SaveGeometry();
    window_->hide();
    // The configuration in force: a settings save may have changed it.
    if (d_.engine->Config()->Notifications)
      d_.notifier->Notify(kNotifyTray, "Telvix", "Telvix is still running in the system tray.");
    return;
  }
  d_.alarm->StopNow();
  SaveGeometry();
  StopMonitoring();
  if (d_.releaseContext) d_.releaseContext();
  stopStatusTask();
  quitting_ = true;
  leaveEventLoop();
}

// Not QCoreApplication::quit(): that first asks every open window to close
// and gives up if one stays open. The main window's close only hides it to
// the tray, and another window (on an X11 tray, the icon's own) may not even
// be asked, so a Quit would now and then do nothing. With no event loop
// running there is nothing to leave: exit() would still mark the thread as
// quitting, and every dialog's loop opened later would end at once.
void TrayApp::leaveEventLoop() {
  if (QThread::currentThread()->loopLevel() > 0) QCoreApplication::exit(0);
}

}  // namespace gui
