#include "gui/tray/run_tray.h"

#include <QApplication>
#include <iostream>

#include "gui/alarm_system.h"
#include "gui/engine_runtime.h"
#include "gui/icon.h"
#include "gui/overlay.h"
#include "gui/prefs.h"
#include "gui/settings/settings_dialog.h"
#include "gui/theme.h"
#include "gui/tray/tray_app.h"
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
  auto notifier = NewDBusNotifier(engine->Logger());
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
    // Settings dialog: each opening builds it afresh from the configuration
    // in force; a save rebuilds the monitor and hands the new configuration
    // to the status handler.
    TrayApp* trayApp = nullptr;
    deps.openSettings = [&engine, &prefs, &trayApp] {
      SettingsDeps s;
      s.engine = engine.get();
      s.prefs = &prefs;
      s.connections = connectionEditorUnavailable();  // CONNECTION EDITOR FACTORY: the editor's factory goes here.
      s.running = [&trayApp] { return trayApp->Running(); };
      s.startMonitoring = [&trayApp] { trayApp->StartMonitoring(); };
      s.stopMonitoring = [&trayApp] { trayApp->StopMonitoring(); };
      s.saved = [&trayApp](const config::Config& saved) {
        trayApp->Handler().SetConfig(saved);
        trayApp->Handler().RefreshLockLabel();
      };
      openSettings(trayApp->Window(), std::move(s));
    };
    TrayApp tray(std::move(deps));
    trayApp = &tray;
    tray.Start();
    status = QApplication::exec();
  }
  alarm->StopNow();
  if (auto* qp = dynamic_cast<QtPrefs*>(&prefs)) qp->Sync();
  if (release) release();
  engine->Shutdown();
  return status;
}

}  // namespace gui
