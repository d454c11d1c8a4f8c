// The tray application on a real X server, with a real tray host and a
// notification service stand-in (see xvfb_session.sh): what the user
// meets, and the screenshots the README shows. (The Windows program is run
// under Wine by tests/tray/wine_tray_smoke.sh.)
#include <gtest/gtest.h>

#include <QDir>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QWindow>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "fakes.h"
#include "gui/dialogs/result_dialog.h"
#include "gui/icon.h"
#include "gui/notifier.h"
#include "gui/tray/tray_app.h"
#include "gui/window/main_window.h"
#include "qt_env.h"
#include "support/memory_log.h"
#include "support/temp_dir.h"
#include "support/tray_app_parts.h"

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

// The replace ids of the Notify calls the stand-in received, in order.
std::vector<quint32> notifyReplaceIDs() {
  QProcess p;
  p.start("dbus-send", {"--session", "--print-reply", "--dest=org.freedesktop.Notifications",
                        "/org/freedesktop/Notifications", "org.freedesktop.DBus.Mock.GetMethodCalls", "string:Notify"});
  if (!p.waitForFinished(5000)) return {};
  const QString out = QString::fromUtf8(p.readAllStandardOutput());
  // The only 32-bit unsigned argument of Notify is its replace id.
  static const QRegularExpression re("variant\\s+uint32 (\\d+)");
  std::vector<quint32> ids;
  for (auto it = re.globalMatch(out); it.hasNext();) ids.push_back(it.next().captured(1).toUInt());
  return ids;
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
  config::Config cfg = guitest::TrayAppParts::watching("Office");
  cfg.NetLockEnabled = true;
  cfg.ReconnectSuccessPopupEnabled = true;
  cfg.ReconnectSuccessTimeoutSec = 8;
  cfg.AlertMinDurationSec = 10;
  guitest::TrayAppParts parts(cfg);
  auto& engine = parts.engine;
  auto& alarm = parts.alarm;
  auto& released = parts.released;
  auto log = std::make_shared<testsupport::MemoryLog>();
  auto notifier = gui::NewDBusNotifier(testsupport::memoryLogger(log));

  // The notification stand-in on the session bus, not the recording fake.
  gui::TrayDeps d = parts.deps();
  d.notifier = notifier.get();
  d.icon = gui::builtinIcon();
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

  // A long status line is shortened in the window, never widening it.
  engine.lockState = std::string(netlock::LockUnlocked);
  engine.statuses->tryOffer(status(true,
                                   "Office is connected through vpn-gateway-frankfurt-03.example.net over UDP port "
                                   "1194 with the profile office-europe-primary-2026"));
  ASSERT_TRUE(guitest::processUntil([&] { return w->StatusLabel()->text().startsWith("Connected: "); }));
  EXPECT_EQ(w->width(), 600);
  EXPECT_FALSE(w->StatusLabel()->toolTip().isEmpty());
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
  EXPECT_TRUE(guitest::processUntil([&] { return released == 1; }));
  EXPECT_EQ(engine.unlocks.load(), 1);
  EXPECT_EQ(log->count("failed to send desktop notification"), 0);
}

// The disconnect alert on a real X server, answered the ways a user can.
// Every task the application starts is counted, so "no reconnect" is seen
// as no task started, not as a reconnect that has not come yet.
struct AlertAnswer {
  const char* name;
  std::function<void(QMessageBox*)> answer;
  bool reconnects;
};

void alertAnswered(const AlertAnswer& c, bool alertOnly = false) {
  SCOPED_TRACE(c.name);
  config::Config cfg = guitest::TrayAppParts::watching("Office");
  cfg.AlertOnly = alertOnly;
  guitest::TrayAppParts parts(cfg);
  std::atomic<int> tasks{0};
  std::mutex mu;
  std::vector<std::thread> threads;  // joined before the parts they use go
  gui::TrayDeps d = parts.deps();
  d.trayAvailable = true;
  d.spawn = [&](std::function<void()> fn) {
    ++tasks;
    std::lock_guard lock(mu);
    threads.emplace_back(std::move(fn));
  };
  std::optional<gui::TrayApp> app(std::in_place, std::move(d));
  app->Start();
  gui::MainWindow* w = app->Window();
  app->StartMonitoring();
  ASSERT_TRUE(parts.engine.statuses);
  parts.engine.statuses->tryOffer(status(false, "Office is not connected"));
  ASSERT_TRUE(guitest::processUntil([&] { return w->Alert() != nullptr && w->Alert()->isVisible(); }, 10s));
  QMessageBox* alert = w->Alert();
  ASSERT_TRUE(guitest::processUntil([&] { return alert->windowHandle() && alert->windowHandle()->isExposed(); }, 10s));
  EXPECT_EQ(parts.alarm.count("loop "), 1);
  const int before = tasks.load();

  c.answer(alert);
  EXPECT_TRUE(guitest::processUntil([&] { return w->Alert() == nullptr; })) << "the alert is still up";
  EXPECT_EQ(parts.alarm.count("stop"), 1) << "the alarm was not stopped";
  if (c.reconnects) {
    EXPECT_EQ(tasks.load(), before + 1);
    EXPECT_TRUE(guitest::processUntil([&] { return parts.engine.reconnects.load() == 1; }, 10s));
  } else {
    guitest::processPending();
    EXPECT_EQ(tasks.load(), before) << "a task was started: a reconnect";
    EXPECT_EQ(parts.engine.reconnects.load(), 0);
  }
  // Answered either way, the outage is acknowledged: the next report of it
  // raises no second alert.
  parts.engine.statuses->tryOffer(status(false, "Office is still not connected"));
  EXPECT_TRUE(guitest::processUntil([&] { return w->StatusLabel()->text().contains("still not"); }));
  EXPECT_EQ(w->Alert(), nullptr);
  EXPECT_EQ(parts.alarm.count("loop "), 1);
  app->Quit();
  app.reset();
  std::vector<std::thread> started;
  {
    std::lock_guard lock(mu);
    started.swap(threads);
  }
  for (auto& t : started) t.join();
}

QAbstractButton* buttonOf(QMessageBox* box, const QString& text) {
  for (QAbstractButton* b : box->buttons()) {
    if (b->text() == text) return b;
  }
  ADD_FAILURE() << "no button " << text.toStdString();
  return nullptr;
}

TEST(AlertOnX11, ConfirmAcknowledgesAndReconnectReconnects) {
  const AlertAnswer cases[] = {
      {"Confirm", [](QMessageBox* b) { buttonOf(b, "Confirm")->click(); }, false},
      {"Reconnect", [](QMessageBox* b) { buttonOf(b, "Reconnect")->click(); }, true},
  };
  for (const auto& c : cases) alertAnswered(c);
}

// What the window manager sends when the user presses the title bar's
// close button or Alt+F4: WM_DELETE_WINDOW through WM_PROTOCOLS.
void closeFromWindowManager(QWidget* w) {
  static const char* script = R"(import sys
from Xlib import display, X, protocol
d = display.Display()
w = d.create_resource_object("window", int(sys.argv[1]))
ev = protocol.event.ClientMessage(window=w, client_type=d.intern_atom("WM_PROTOCOLS"),
                                  data=(32, [d.intern_atom("WM_DELETE_WINDOW"), X.CurrentTime, 0, 0, 0]))
w.send_event(ev, event_mask=X.NoEventMask)
d.sync()
)";
  QProcess p;
  p.start("/usr/bin/python3", {"-c", script, QString::number(w->winId())});
  ASSERT_TRUE(p.waitForFinished(10000));
  ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
}

// Escape typed on the keyboard (XTEST) into the focused alert.
void typeEscape(QWidget* w) {
  w->activateWindow();
  ASSERT_TRUE(guitest::processUntil([&] { return QApplication::activeWindow() == w; }, 5s)) << "the alert has no focus";
  QProcess p;
  p.start("xdotool", {"key", "--clearmodifiers", "Escape"});
  ASSERT_TRUE(p.waitForFinished(10000));
  ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
}

// Closing the alert (the title bar's X, Alt+F4) and Escape answer as
// Confirm: the alarm stops and nothing reconnects, in alert-only mode too.
TEST(AlertOnX11, ClosingAndEscapeAnswerAsConfirm) {
  const AlertAnswer cases[] = {
      {"closed by the window manager", [](QMessageBox* b) { closeFromWindowManager(b); }, false},
      {"Escape", [](QMessageBox* b) { typeEscape(b); }, false},
  };
  for (const bool alertOnly : {false, true}) {
    SCOPED_TRACE(alertOnly ? "alert-only mode" : "reconnecting mode");
    for (const auto& c : cases) alertAnswered(c, alertOnly);
  }
}

// A flapping VPN leaves one bubble: each notification passes the id of the
// previous one of its kind as the one to replace, and kinds do not replace
// each other.
TEST(NotificationsOnX11, EachKindReplacesItsPrevious) {
  auto log = std::make_shared<testsupport::MemoryLog>();
  auto notifier = gui::NewDBusNotifier(testsupport::memoryLogger(log));
  // Notifications an earlier test left on their way are sent first; the
  // calls the service already holds are not this test's.
  (void)guitest::processUntil([] { return false; }, 500ms);
  const std::size_t before = notifyReplaceIDs().size();
  std::size_t sent = before;
  auto notify = [&](const char* kind, const std::string& text) {
    notifier->Notify(kind, "Telvix", text);
    ++sent;
    ASSERT_TRUE(guitest::processUntil([&] { return notifyReplaceIDs().size() == sent; }, 5s))
        << text << ": the service has " << notifyReplaceIDs().size() << " calls";
    // The service's reply, with the id, reaches the notifier.
    (void)guitest::processUntil([] { return false; }, 300ms);
  };
  notify(gui::kNotifyVPN, "VPN disconnected: a");
  notify(gui::kNotifyVPN, "VPN connected: a");
  notify(gui::kNotifyUpdate, "New version available: 1.0.41");
  notify(gui::kNotifyVPN, "VPN disconnected: b");
  notify(gui::kNotifyUpdate, "Update downloaded");
  const std::vector<quint32> all = notifyReplaceIDs();
  ASSERT_EQ(all.size(), before + 5);
  const std::vector<quint32> ids(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  EXPECT_EQ(ids[0], 0u) << "the first of its kind replaces nothing";
  EXPECT_NE(ids[1], 0u) << "the second VPN notification replaces the first";
  EXPECT_EQ(ids[2], 0u) << "an update notification does not replace a VPN one";
  EXPECT_EQ(ids[3], ids[1]) << "the same bubble is replaced again";
  EXPECT_NE(ids[4], 0u);
  EXPECT_NE(ids[4], ids[1]);
  EXPECT_EQ(log->count("failed to send desktop notification"), 0);
}

// Down with the lock enabled but not in force (no helper answers): the
// alert and the lock line say so, as the user sees them.
TEST(TrayOnX11, DownWithTheLockNotInForce) {
  config::Config cfg = guitest::TrayAppParts::watching("Office");
  cfg.NetLockEnabled = true;
  guitest::TrayAppParts parts(cfg);
  parts.engine.hasController = true;
  parts.engine.lockState = std::string(netlock::LockUnavailable);
  gui::TrayDeps d = parts.deps();
  d.icon = gui::builtinIcon();
  gui::TrayApp app(std::move(d));
  app.Start();
  gui::MainWindow* w = app.Window();
  ASSERT_TRUE(guitest::processUntil([&] { return w->windowHandle() && w->windowHandle()->isExposed(); }, 10s));
  app.StartMonitoring();
  ASSERT_TRUE(parts.engine.statuses);
  parts.engine.statuses->tryOffer(status(false, "Office is not connected"));
  ASSERT_TRUE(guitest::processUntil([&] { return w->Alert() != nullptr && w->Alert()->isVisible(); }));
  EXPECT_TRUE(w->Alert()->text().contains("Network lock is enabled but not in force: helper unavailable"));
  EXPECT_EQ(w->LockLabel()->text(), "Network: Helper unavailable");
  screenshot("main-window-down-lock-not-in-force");
  app.Quit();
}

}  // namespace
