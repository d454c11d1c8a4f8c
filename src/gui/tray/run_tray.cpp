#include "gui/tray/run_tray.h"

#include <QApplication>
#include <iostream>

#include "gui/alarm_system.h"
#include "gui/engine_runtime.h"
#include "gui/icon.h"
#include "gui/logs/log_export.h"
#include "gui/logs/log_viewer.h"
#include "gui/overlay.h"
#include "gui/prefs.h"
#include "gui/settings/settings_dialog.h"
#include "gui/theme.h"
#include "gui/tray/tray_app.h"
#include "gui/update/update_checker.h"
#include "gui/update/update_dialogs.h"
#include "runtime/active.h"

namespace gui {

int RunTray(runtime::Program& program, Prefs& prefs, const base::Context& ctx, const std::function<void()>& release) {
#if !defined(_WIN32)
  // Without a display the toolkit would abort; say what to do instead.
  if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
      qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    std::cout << "No display for the tray application (neither DISPLAY nor WAYLAND_DISPLAY is set); start Telvix "
                 "with -cli for the console monitor."
              << std::endl;
    program.Log().warn("no display for the tray application");
    return 2;
  }
#endif
  static int argc = 1;
  static char name[] = "telvix";
  static char* argv[] = {name, nullptr};
  QApplication::setApplicationName(kAppID);
  QApplication::setOrganizationName(kAppID);
  QApplication::setDesktopFileName("telvix");
  QApplication qapp(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  const QPixmap icon = builtinIcon();
  if (!icon.isNull()) QApplication::setWindowIcon(QIcon(icon));

  // The preferences were laid over the environment before the program was
  // built (and so before its logger started); the watched connection they
  // choose also names the entry the window shows.
  auto engine = NewRuntimeEngine(program);
  config::Config cfg = *engine->Config();
  if (auto conn = runtime::resolveActiveConnection(cfg, engine->Store(), &prefs)) {
    cfg.VPNEntryName = conn->Name;
    if (!conn->Username.empty()) cfg.VPNUsername = conn->Username;
    (void)engine->Configure(config::Share(cfg), &prefs);
  }
  applyTheme(cfg.Theme);

  auto alarm = NewSystemAlarm(engine->Logger());
  // The tray application, while it runs.
  TrayApp* trayApp = nullptr;
#if defined(_WIN32)
  auto notifier = NewTrayNotifier(engine->Logger(),
                                  [&trayApp]() -> QSystemTrayIcon* { return trayApp ? trayApp->Tray() : nullptr; });
#else
  auto notifier = NewDBusNotifier(engine->Logger());
#endif
  int status = 0;
  {
    TrayDeps deps;
    deps.engine = engine.get();
    deps.prefs = &prefs;
    deps.alarm = alarm.get();
    deps.notifier = notifier.get();
    deps.icon = icon;
    deps.ctx = ctx;
    deps.releaseContext = release;

    // Updates: the background checker on the tray's task, and the manual
    // flow over the window; "Restart Now" quits like the Quit item. The
    // flow ends (its tasks cancelled and waited for) before the window goes.
    std::unique_ptr<UpdateDialogs> updates;
    deps.checkUpdates = [&updates] {
      if (updates) updates->Show();
    };
    // The checker reads the configuration in force at each step, so turning
    // updates on or off in Settings needs no restart. The engine outlives
    // the tray application, which joins the checker's task.
    deps.runUpdateChecker = [e = engine.get(), log = engine->Logger(), n = notifier.get()](const base::Context& c) {
      startUpdateChecker(
          {.notifier = n, .log = log}, [e] { return e->Config(); }, c);
    };

    // The log viewer and the log export open over the main window, which
    // the tray application builds; each takes the configuration in force
    // when the user asks.
    MainWindow* mainWindow = nullptr;
    deps.viewLogs = [&mainWindow, e = engine.get()] { openLogViewer(mainWindow, e->Logger(), *e->Config()); };
    deps.exportLogs = [&mainWindow, e = engine.get()] { exportLogs(mainWindow, e->Logger(), *e->Config()); };

    // Settings dialog: each opening builds it afresh from the configuration
    // in force; a save rebuilds the monitor and hands the new configuration
    // to the status handler.
    deps.openSettings = [&engine, &prefs, &trayApp] {
      SettingsDeps s;
      s.engine = engine.get();
      s.prefs = &prefs;
      s.running = [&trayApp] { return trayApp->Running(); };
      s.startMonitoring = [&trayApp] { trayApp->StartMonitoring(); };
      s.stopMonitoring = [&trayApp] { trayApp->StopMonitoring(false); };
      s.saved = [&trayApp](const config::Config& saved) {
        trayApp->Handler().SetConfig(saved);
        trayApp->Handler().RefreshLockLabel();
      };
      openSettings(trayApp->Window(), std::move(s));
    };

    TrayApp tray(std::move(deps));
    trayApp = &tray;
    mainWindow = tray.Window();
    updates = std::make_unique<UpdateDialogs>(UpdateDialogs::Deps{.parent = tray.Window(),
                                                                  .config = [e = engine.get()] { return e->Config(); },
                                                                  .ctx = ctx,
                                                                  .quit = [&tray] { tray.Quit(); }});
    tray.Start();
    status = QApplication::exec();
    updates.reset();
    trayApp = nullptr;
  }
  alarm->StopNow();
  if (auto* qp = dynamic_cast<QtPrefs*>(&prefs)) qp->Sync();
  if (release) release();
  engine->Shutdown();
  return status;
}

}  // namespace gui
