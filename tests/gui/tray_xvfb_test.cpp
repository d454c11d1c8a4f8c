// The tray application on a real X server, with a real tray host and a
// notification service stand-in (see xvfb_session.sh): what the user
// meets, and the screenshots the README shows.
#include <gtest/gtest.h>

#include <QDir>
#include <QGuiApplication>
#include <QProcess>
#include <QScreen>
#include <QWindow>

#include "base/fs.h"
#include "fakes.h"
#include "gui/dialogs/result_dialog.h"
#include "gui/icon.h"
#include "gui/notifier.h"
#include "gui/tray/tray_app.h"
#include "qt_env.h"
#include "support/memory_log.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// The Notify calls the stand-in received, as dbus-send prints them.
int notifyCalls(const QString& text) {
  QProcess p;
  p.start("dbus-send", {"--session", "--print-reply", "--dest=org.freedesktop.Notifications",
                        "/org/freedesktop/Notifications", "org.freedesktop.DBus.Mock.GetMethodCalls", "string:Notify"});
  if (!p.waitForFinished(5000)) return -1;
  return QString::fromUtf8(p.readAllStandardOutput()).count(text);
}

// The whole screen: the window, its dialogs and the tray panel.
void screenshot(const QString& name) {
  guitest::processPending();
  QThread::msleep(150);
  guitest::processPending();
  const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0);
  ASSERT_FALSE(shot.isNull());
  ASSERT_TRUE(shot.save(guitest::screenshotDir() + "/" + name + ".png"));
}

monitor::Status status(bool connected, const std::string& details) {
  return {.Profile = "Office",
          .Connected = connected,
          .Details = details,
          .Time = base::Time::localFromWall(base::systemClock().now())};
}

TEST(TrayOnX11, TrayMenuNotificationsDialogsAndQuit) {
  ASSERT_TRUE(guitest::processUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10s))
      << "no tray host on the display";
  testsupport::TempDir dir;
  gui::QtPrefs prefs(base::utf8FromPath(dir / "prefs.ini"));
  config::Config cfg;
  cfg.VPNEntryName = "Office";
  cfg.Notifications = true;
  cfg.NetLockEnabled = true;
  cfg.ReconnectSuccessPopupEnabled = true;
  cfg.ReconnectSuccessTimeoutSec = 8;
  cfg.AlertMinDurationSec = 10;
  guitest::FakeEngine engine(cfg);
  testsupport::FakeClock clock;
  guitest::FakeAlarm alarm(clock);
  auto log = std::make_shared<testsupport::MemoryLog>();
  auto notifier = gui::NewDBusNotifier(testsupport::memoryLogger(log));
  int released = 0;

  gui::TrayDeps d;
  d.engine = &engine;
  d.prefs = &prefs;
  d.alarm = &alarm;
  d.notifier = notifier.get();
  d.icon = gui::builtinIcon();
  d.releaseContext = [&] { ++released; };
  ASSERT_FALSE(d.icon.isNull());
  gui::TrayApp app(std::move(d));
  app.Start();
  gui::MainWindow* w = app.Window();

  ASSERT_TRUE(guitest::processUntil([&] { return app.Tray()->isVisible() && !app.Tray()->geometry().isEmpty(); }, 10s))
      << "the tray icon did not appear";
  ASSERT_TRUE(guitest::processUntil([&] { return w->windowHandle() && w->windowHandle()->isExposed(); }, 10s));

  auto item = [&](const char* text) {
    for (QAction* a : app.TrayMenu()->actions()) {
      if (a->text() == QString::fromUtf8(text)) return a;
    }
    return static_cast<QAction*>(nullptr);
  };
  item("Hide")->trigger();
  EXPECT_TRUE(guitest::processUntil([&] { return !w->isVisible(); }));
  item("Show")->trigger();
  EXPECT_TRUE(guitest::processUntil([&] { return w->isVisible(); }));
  item("Start Monitoring")->trigger();
  EXPECT_TRUE(app.Running());
  EXPECT_TRUE(w->Switch()->Checked());
  ASSERT_TRUE(engine.statuses);

  engine.lockState = std::string(netlock::LockUnlocked);
  engine.statuses->tryOffer(status(true, "Office is connected"));
  ASSERT_TRUE(guitest::processUntil([&] { return w->StatusLabel()->text().startsWith("Connected: "); }));
  screenshot("main-window-connected");

  engine.lockState = std::string(netlock::LockLocked);
  engine.statuses->tryOffer(status(false, "Office is not connected"));
  ASSERT_TRUE(guitest::processUntil([&] { return w->Alert() != nullptr && w->Alert()->isVisible(); }));
  EXPECT_EQ(w->LockLabel()->text(), "Network: LOCKED (kill switch active)");
  EXPECT_EQ(alarm.count("loop "), 1);
  screenshot("disconnect-alert");

  // Confirm, then the monitor reports the connection back: the result
  // dialog with its countdown.
  for (QAbstractButton* b : w->Alert()->buttons()) {
    if (b->text() == "Confirm") b->click();
  }
  engine.lockState = std::string(netlock::LockUnlocked);
  engine.statuses->tryOffer(status(true, "Office is connected"));
  ASSERT_TRUE(guitest::processUntil([&] { return w->Result() != nullptr && w->Result()->isVisible(); }));
  EXPECT_EQ(w->Result()->Countdown()->text(), QString::fromUtf8("Closing in 8 seconds\u2026"));
  screenshot("reconnect-result");

  EXPECT_TRUE(guitest::processUntil([] { return notifyCalls("VPN connected") == 2; }, 5s))
      << "connected, disconnected, connected: " << notifyCalls("VPN");
  EXPECT_EQ(notifyCalls("VPN disconnected: Office is not connected"), 1);

  // The close button hides the window and says so exactly once.
  w->close();
  EXPECT_TRUE(guitest::processUntil([&] { return !w->isVisible(); }));
  EXPECT_TRUE(guitest::processUntil([] { return notifyCalls("still running in the system tray") == 1; }, 5s));
  QThread::msleep(200);
  EXPECT_EQ(notifyCalls("still running in the system tray"), 1);
  EXPECT_TRUE(app.Tray()->isVisible());
  EXPECT_TRUE(app.Running());

  item("Quit")->trigger();
  EXPECT_FALSE(app.Running());
  EXPECT_EQ(engine.unlocks.load(), 1);
  EXPECT_EQ(released, 1);
  EXPECT_EQ(log->count("failed to send desktop notification"), 0);
}

}  // namespace
