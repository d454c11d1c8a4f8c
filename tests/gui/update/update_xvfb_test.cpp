// The update dialog on a real X server, over the main window, and the
// screenshot the README shows.
#include <gtest/gtest.h>

#include <QDir>
#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

#include "gui/fakes.h"
#include "gui/icon.h"
#include "gui/qt_env.h"
#include "gui/tray/tray_app.h"
#include "gui/update/update_available_dialog.h"
#include "gui/update/update_dialogs.h"
#include "release_server.h"

namespace {

using namespace std::chrono_literals;

TEST(UpdateOnX11, UpdateAvailableOverTheMainWindow) {
  guitest::ReleaseServer rel;
  rel.publish({.notes = "Highlights\n"
                        "- Reconnects start sooner after a drop.\n"
                        "- The network lock releases as soon as the VPN is back.\n"
                        "- Log export includes the rotated backups.\n\n"
                        "Fixes\n"
                        "- The tray icon no longer disappears after a desktop restart."});
  config::Config cfg = rel.config();
  cfg.VPNEntryName = "Office";
  testsupport::TempDir dir;
  gui::QtPrefs prefs(base::utf8FromPath(dir / "prefs.ini"));
  guitest::FakeEngine engine(cfg);
  testsupport::FakeClock clock;
  guitest::FakeAlarm alarm(clock);
  guitest::FakeNotifier notifier;

  std::unique_ptr<gui::UpdateDialogs> updates;
  gui::TrayDeps d;
  d.engine = &engine;
  d.prefs = &prefs;
  d.alarm = &alarm;
  d.notifier = &notifier;
  d.icon = gui::builtinIcon();
  d.trayAvailable = false;
  d.checkUpdates = [&] { updates->Show(); };
  gui::TrayApp app(std::move(d));
  updates = std::make_unique<gui::UpdateDialogs>(gui::UpdateDialogs::Deps{
      .parent = app.Window(), .config = [&] { return engine.Config(); }, .seams = rel.seams()});
  app.Start();
  gui::MainWindow* w = app.Window();
  ASSERT_TRUE(guitest::processUntil([&] { return w->windowHandle() && w->windowHandle()->isExposed(); }, 10s));

  w->Button(QString::fromUtf8("Check for Updates\u2026"))->click();
  gui::UpdateAvailableDialog* dlg = nullptr;
  ASSERT_TRUE(guitest::processUntil(
      [&] {
        for (QWidget* o : updates->OpenDialogs()) {
          if (auto* a = qobject_cast<gui::UpdateAvailableDialog*>(o)) dlg = a;
        }
        return dlg != nullptr && dlg->windowHandle() && dlg->windowHandle()->isExposed();
      },
      10s));
  EXPECT_EQ(dlg->size(), QSize(600, 400));
  EXPECT_EQ(dlg->Versions()->text(), "Current: v1.0.40    Latest: v1.0.41");

  // No window manager places it: set it off the window's corner so that
  // both can be told apart in the picture.
  dlg->move(w->geometry().topLeft() + QPoint(160, 60));
  guitest::processPending();
  QThread::msleep(150);
  guitest::processPending();
  const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0);
  ASSERT_FALSE(shot.isNull());
  ASSERT_TRUE(shot.save(guitest::screenshotDir() + "/update-available.png"));

  updates.reset();
}

}  // namespace
