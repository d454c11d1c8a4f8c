#include "gui/tray/tray_app.h"

#include <gtest/gtest.h>

#include <QCloseEvent>
#include <QLabel>
#include <QMessageBox>
#include <QTextDocument>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <future>
#include <mutex>
#include <thread>

#include "base/fs.h"
#include "fakes.h"
#include "qt_env.h"
#include "support/memory_log.h"
#include "support/temp_dir.h"
#include "support/tray_app_parts.h"
#include "ui_pause_meter.h"

namespace {

using namespace std::chrono_literals;

// Window placement as the tray application sees it, on a screen the test
// chooses.
class FakePlacement final : public gui::Placement {
 public:
  std::optional<winplace::Rect> screen = winplace::Rect{0, 0, 1920, 1080};
  std::optional<QPoint> pos;
  std::vector<QPoint> moves;
  std::optional<winplace::Rect> VirtualScreen() override { return screen; }
  std::optional<QPoint> WindowPosition() override { return pos; }
  void MoveWindow(QPoint to) override {
    moves.push_back(to);
    pos = to;
  }
};

struct Fixture : guitest::TrayAppParts {
  explicit Fixture(bool tray = true, std::function<void(gui::Prefs&)> stored = nullptr,
                   config::Config cfg = defaultConfig(), std::function<bool()> trayProbe = nullptr)
      : TrayAppParts(std::move(cfg)) {
    if (stored) stored(prefs);
    gui::TrayDeps d = deps();
    d.clock = &clock;
    d.ctx = ctx;
    auto p = std::make_unique<FakePlacement>();
    placement = p.get();
    d.placement = std::move(p);
    d.delay = [this](int ms, std::function<void()> fn) { delayed.push_back({ms, std::move(fn)}); };
    if (trayProbe)
      d.trayProbe = std::move(trayProbe);
    else
      d.trayAvailable = tray;
    app = std::make_unique<gui::TrayApp>(std::move(d));
  }
  static config::Config defaultConfig() { return watching("Office"); }

  // The running monitor reports "Office" now; false when none runs.
  bool report(bool connected, std::string details) {
    if (!engine.statuses) return false;
    engine.statuses->tryOffer({.Profile = "Office",
                               .Connected = connected,
                               .Details = std::move(details),
                               .Time = base::Time::fromWall(clock.now())});
    return true;
  }

  base::Context ctx = base::Context::background().withCancel();
  FakePlacement* placement = nullptr;
  std::vector<std::pair<int, std::function<void()>>> delayed;
  std::unique_ptr<gui::TrayApp> app;
};

// A tray host that starts after Telvix (a slow desktop session) still gets
// the icon, and from then on closing the window hides it to the tray.
TEST(TrayApp, TrayHostStartedLaterStillGetsTheIcon) {
  bool host = false;
  Fixture f(true, nullptr, Fixture::defaultConfig(), [&host] { return host; });
  auto runProbe = [&f] {
    auto it = std::find_if(f.delayed.begin(), f.delayed.end(), [](auto& d) { return d.first == gui::kTrayProbeMs; });
    if (it == f.delayed.end()) return false;
    auto fn = std::move(it->second);
    f.delayed.erase(it);
    fn();
    return true;
  };
  EXPECT_EQ(f.app->Tray(), nullptr);
  ASSERT_TRUE(runProbe());
  EXPECT_EQ(f.app->Tray(), nullptr) << "still no tray host";
  host = true;
  ASSERT_TRUE(runProbe());
  ASSERT_NE(f.app->Tray(), nullptr);
  EXPECT_NE(f.app->TrayMenu(), nullptr);
  EXPECT_FALSE(runProbe()) << "no more probing once the icon is up";
  f.app->CloseRequested();
  EXPECT_EQ(f.released, 0) << "closing hides to the tray instead of quitting";
}

TEST(TrayApp, WindowContent) {
  Fixture f;
  gui::MainWindow* w = f.app->Window();
  EXPECT_EQ(w->windowTitle(), "Telvix 1.0.40");
  EXPECT_EQ(w->size(), QSize(600, 480));
  EXPECT_EQ(w->StatusLabel()->text(), QString::fromUtf8("Initializing\u2026"));
  EXPECT_EQ(w->CircleColor(), gui::kInitialAmber);
  EXPECT_EQ(w->SwitchAreaColor(), gui::kIdleGrey);
  EXPECT_EQ(w->Switch()->MinSize(), QSizeF(260, 120));
  for (const char* b : {"Reconnect Now", "Settings", "Export Logs", "View Logs", "Check for Updates\u2026", "Quit"}) {
    EXPECT_NE(w->Button(QString::fromUtf8(b)), nullptr) << b;
  }
  EXPECT_TRUE(w->Button("Reconnect Now")->isEnabled());

  QStringList items;
  for (QAction* a : f.app->TrayMenu()->actions()) items << (a->isSeparator() ? "-" : a->text());
  EXPECT_EQ(items, QStringList({"Show", "Hide", "-", "Start Monitoring", "Stop Monitoring", "Unlock network now",
                                QString::fromUtf8("Check for Updates\u2026"), "Settings", "-", "Quit"}));

  config::Config noEntry = Fixture::defaultConfig();
  noEntry.VPNEntryName = "  ";
  Fixture g(true, nullptr, noEntry);
  EXPECT_FALSE(g.app->Window()->Button("Reconnect Now")->isEnabled());
}

TEST(TrayApp, StartAndStopMonitoring) {
  Fixture f;
  f.app->Window()->Switch()->Tapped();  // the user turns it on
  f.app->Window()->Switch()->SetChecked(true);
  f.app->StartMonitoring();  // and "Start Monitoring" while running
  EXPECT_EQ(f.engine.starts.load(), 1);
  EXPECT_TRUE(f.app->Running());

  f.app->Window()->SetSwitchAreaColor(gui::kConnectedGreen);
  f.app->StopMonitoring();
  EXPECT_EQ(f.engine.stops.load(), 1);
  EXPECT_FALSE(f.app->Window()->Switch()->Checked());
  EXPECT_EQ(f.app->Window()->SwitchAreaColor(), gui::kIdleGrey);

  f.app->Window()->SetSwitchAreaColor(gui::kDisconnectedRed);
  f.app->StopMonitoring();  // not running: nothing at all
  EXPECT_EQ(f.engine.stops.load(), 1);
  EXPECT_EQ(f.app->Window()->SwitchAreaColor(), gui::kDisconnectedRed);

  f.app->StartMonitoring();  // from the tray: the switch follows without calling back
  EXPECT_TRUE(f.app->Window()->Switch()->Checked());
  EXPECT_EQ(f.engine.starts.load(), 2);
  f.app->Window()->Switch()->Tapped();  // the user turns it off
  EXPECT_EQ(f.engine.stops.load(), 2);
}

TEST(TrayApp, GeometryRestore) {
  struct Case {
    const char* name;
    std::int64_t w, h, x, y;
    std::optional<winplace::Rect> screen;
    QSize size;
    std::vector<QPoint> moves;
  } cases[] = {
      {"width 0 keeps the default size", 0, 500, 0, 0, winplace::Rect{0, 0, 1920, 1080}, QSize(600, 480), {}},
      {"stored size", 700, 500, 0, 0, winplace::Rect{0, 0, 1920, 1080}, QSize(700, 500), {}},
      {"off the right edge: clamped",
       0,
       0,
       5000,
       10,
       winplace::Rect{0, 0, 1920, 1080},
       QSize(600, 480),
       {QPoint(1840, 10)}},
      {"no virtual screen: as stored", 0, 0, 5000, 10, std::nullopt, QSize(600, 480), {QPoint(5000, 10)}},
      {"only y stored", 0, 0, 0, 300, winplace::Rect{0, 0, 1920, 1080}, QSize(600, 480), {QPoint(0, 300)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(true, [&](gui::Prefs& p) {
      p.SetInt("main_window_width", c.w);
      p.SetInt("main_window_height", c.h);
      p.SetInt("main_window_x", c.x);
      p.SetInt("main_window_y", c.y);
    });
    f.placement->screen = c.screen;
    f.app->RestoreGeometry();
    EXPECT_EQ(f.app->Window()->size(), c.size);
    EXPECT_TRUE(f.placement->moves.empty()) << "not before the delay";
    if (c.moves.empty()) {
      EXPECT_TRUE(f.delayed.empty()) << "x = y = 0: no move attempted";
      continue;
    }
    ASSERT_EQ(f.delayed.size(), 1u);
    EXPECT_EQ(f.delayed[0].first, 400);
    f.delayed[0].second();
    EXPECT_EQ(f.placement->moves, c.moves);
  }
}

TEST(TrayApp, GeometrySaveAndBringOnScreen) {
  Fixture f;
  f.app->Window()->resize(640, 500);
  f.app->SaveGeometry();  // the window cannot be found: size only
  EXPECT_EQ(f.prefs.Int("main_window_width"), 640);
  EXPECT_EQ(f.prefs.Int("main_window_height"), 500);
  EXPECT_FALSE(f.prefs.Has("main_window_x"));

  f.placement->pos = QPoint(-3000, 200);
  f.app->SaveGeometry();
  EXPECT_EQ(f.prefs.Int("main_window_x"), -3000);
  EXPECT_EQ(f.prefs.Int("main_window_y"), 200);

  f.app->BringOnScreen();
  EXPECT_EQ(f.placement->moves, std::vector<QPoint>{QPoint(0, 200)});
  f.app->BringOnScreen();  // already on screen: no move
  EXPECT_EQ(f.placement->moves.size(), 1u);
}

TEST(TrayApp, CloseWithATrayHidesAndNotifiesOnce) {
  Fixture f;
  f.app->Start();
  f.app->StartMonitoring();
  f.app->Window()->close();
  guitest::processPending();
  EXPECT_FALSE(f.app->Window()->isVisible());
  EXPECT_EQ(f.notifier.all(), std::vector<std::string>{"Telvix: Telvix is still running in the system tray."});
  EXPECT_TRUE(f.app->Running()) << "monitoring goes on";
  EXPECT_EQ(f.engine.stops.load(), 0);
  EXPECT_EQ(f.released, 0);
  EXPECT_TRUE(f.prefs.Has("main_window_width"));
}

TEST(TrayApp, CloseWithoutATrayQuits) {
  Fixture f(false);
  EXPECT_EQ(f.app->TrayMenu(), nullptr);
  f.app->Start();
  f.app->StartMonitoring();
  f.app->CloseRequested();
  EXPECT_GE(f.alarm.count("stop now"), 1) << "the alarm is silenced";
  EXPECT_FALSE(f.app->Running());
  EXPECT_EQ(f.engine.stops.load(), 1);
  EXPECT_EQ(f.released, 1);
  EXPECT_TRUE(f.notifier.all().empty());
}

TEST(TrayApp, QuitSavesStopsAndReleasesTheLock) {
  Fixture f;
  f.app->Start();
  f.app->StartMonitoring();
  f.app->Quit();
  EXPECT_FALSE(f.app->Running());
  EXPECT_TRUE(f.prefs.Has("main_window_width"));
  ASSERT_TRUE(guitest::processUntil([&] { return f.released == 1; }));
  EXPECT_EQ(f.engine.unlocks.load(), 1);
}

// Quit with a helper that takes a second and a half to answer the unlock
// (a stuck one takes its full request time): the window says what it waits
// for, takes no more clicks, and the user-interface thread never waits
// more than 50 ms; the quit completes once the unlock returns.
TEST(TrayApp, QuitWithAStuckHelperNeverHoldsTheWindow) {
  Fixture f;
  f.engine.duringUnlock = [] { std::this_thread::sleep_for(1500ms); };
  f.app->Start();
  f.app->StartMonitoring();
  gui::MainWindow* w = f.app->Window();
  guitest::UIPauseMeter meter;
  QTimer::singleShot(0, f.app.get(), [&] { w->Button("Quit")->click(); });
  ASSERT_TRUE(guitest::processUntil([&] { return w->BusyLine()->isVisibleTo(w); }));
  EXPECT_EQ(f.engine.unlocks.load(), 1);
  EXPECT_EQ(w->BusyLabel()->text(), QString::fromUtf8("Quitting: releasing the network lock\u2026"));
  for (const char* b : {"Reconnect Now", "Settings", "Quit"}) EXPECT_FALSE(w->Button(b)->isEnabled()) << b;
  EXPECT_FALSE(w->Switch()->isEnabled());
  EXPECT_EQ(f.released, 0) << "the run ends after the lock is released";
  f.app->StartMonitoring();
  EXPECT_FALSE(f.app->Running()) << "nothing starts again while quitting";

  ASSERT_TRUE(guitest::processUntil([&] { return f.released == 1; }, 10s));
  EXPECT_LE(meter.Largest(), guitest::kLongestUIPauseMs);
  EXPECT_EQ(f.engine.unlocks.load(), 1);
  EXPECT_EQ(f.engine.starts.load(), 1);
}

// Quit leaves the event loop at once. Qt's own quit first asks every open
// window to close and gives up if one stays open; the main window's close
// only hides it to the tray (and says so), and on an X11 tray the icon is a
// window of its own that was then sometimes never asked: a Quit from the
// tray menu did nothing, depending on the order Qt visited its windows.
TEST(TrayApp, QuitLeavesTheEventLoopWhateverWindowsAreOpen) {
  struct StaysOpen final : QWidget {
    void closeEvent(QCloseEvent* e) override { e->ignore(); }
  };
  for (const bool tray : {true, false}) {
    SCOPED_TRACE(tray ? "with a tray" : "without a tray");
    Fixture f(tray);
    f.app->Start();
    StaysOpen other;
    other.show();
    // Both timers end with `other`, so the guard never fires into a later
    // event loop.
    QTimer::singleShot(0, &other, [&] {
      if (tray)
        f.app->Quit();
      else
        f.app->CloseRequested();
    });
    QTimer::singleShot(5000, &other, [] { QCoreApplication::exit(7); });
    EXPECT_EQ(QCoreApplication::exec(), 0) << "the quit was refused";
    EXPECT_TRUE(f.notifier.all().empty()) << "quitting is not hiding to the tray";
    EXPECT_EQ(f.released, 1);
  }
}

// What the application's parts posted to the user-interface thread and had
// not run when it went away is dropped: the queue outlives the application,
// and running it would touch the history and window it captured (a second
// application in the same process used to crash or hang on them).
TEST(TrayApp, WorkPostedBeforeItWentAwayIsDropped) {
  {
    Fixture f;
    f.app->Start();
    f.app->HistoryList().Add("Disconnected", "not connected", "monitor", base::Time::fromWall(f.clock.now()));
  }
  Fixture next;
  next.app->Start();
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents();
  EXPECT_EQ(next.app->HistoryList().Entries().size(), 0U);
}

TEST(TrayApp, StatusesFromTheMonitorReachTheWindow) {
  config::Config cfg = Fixture::defaultConfig();
  cfg.NetLockEnabled = true;
  Fixture f(true, nullptr, cfg);
  f.engine.lockState = std::string(netlock::LockLocked);
  f.app->Start();
  f.app->StartMonitoring();
  ASSERT_TRUE(f.report(false, "not connected"));
  ASSERT_TRUE(guitest::processUntil([&] { return f.app->Window()->Alert() != nullptr; }));
  EXPECT_EQ(f.app->Window()->StatusLabel()->text(), "DISCONNECTED: not connected");
  EXPECT_EQ(f.app->Window()->SwitchAreaColor(), gui::kDisconnectedRed);
  EXPECT_EQ(f.app->Window()->LockLabel()->text(), "Network: LOCKED (kill switch active)");
  EXPECT_EQ(f.app->Window()->Alert()->windowTitle(), "Disconnect Alert");

  // The tray's unlock runs off the user-interface thread and then refreshes
  // the label.
  f.app->UnlockNetworkNow();
  ASSERT_TRUE(guitest::processUntil(
      [&] { return f.app->Window()->LockLabel()->text() == "Network: Unlocked (manual override)"; }));
  EXPECT_EQ(f.engine.unlocks.load(), 1);
}

// Turning the watch off silences it: an alert that is up closes and its
// alarm stops at once, as does an alarm still playing out its minimum time
// after the user answered. The next run alerts afresh.
TEST(TrayApp, StopMonitoringSilencesAPlayingAlarm) {
  config::Config cfg = Fixture::defaultConfig();
  cfg.AlertMinDurationSec = 60;
  Fixture f(true, nullptr, cfg);
  f.app->Start();
  auto drop = [&f] {
    f.app->StartMonitoring();
    ASSERT_TRUE(f.report(false, "not connected"));
    ASSERT_TRUE(guitest::processUntil([&] { return f.app->Window()->Alert() != nullptr; }));
  };

  drop();
  f.app->StopMonitoring();
  EXPECT_EQ(f.alarm.count("stop now"), 1) << "the alarm loops on with the watch off";
  EXPECT_EQ(f.app->Window()->Alert(), nullptr);
  EXPECT_FALSE(f.app->Handler().AlertShown());

  drop();  // a fresh run: its drop alerts again
  for (QAbstractButton* b : f.app->Window()->Alert()->buttons()) {
    if (b->text() == "Confirm") b->click();
  }
  ASSERT_EQ(f.app->Window()->Alert(), nullptr);  // the alarm plays out its minute
  f.app->StopMonitoring();
  EXPECT_EQ(f.alarm.count("stop now"), 2);
}

// A settings save restarts the watch for its new configuration: an outage
// the user already answered is not alerted again (its alarm started anew
// and its modal alert stood in front of the window after every save).
TEST(TrayApp, RestartForASavedConfigurationDoesNotAlertAgain) {
  Fixture f;
  f.app->Start();
  f.app->StartMonitoring();
  ASSERT_TRUE(f.report(false, "not connected"));
  ASSERT_TRUE(guitest::processUntil([&] { return f.app->Window()->Alert() != nullptr; }));
  for (QAbstractButton* b : f.app->Window()->Alert()->buttons()) {
    if (b->text() == "Confirm") b->click();
  }
  ASSERT_EQ(f.app->Window()->Alert(), nullptr);
  const int loops = f.alarm.count("started");

  f.app->StopMonitoring(false);
  f.app->StartMonitoring();
  EXPECT_TRUE(f.app->Running());
  ASSERT_TRUE(f.report(false, "not connected"));
  EXPECT_FALSE(
      guitest::processUntil([&] { return f.app->Window()->Alert() != nullptr; }, std::chrono::milliseconds(500)))
      << "the answered outage was alerted again after the restart";
  EXPECT_EQ(f.alarm.count("started"), loops) << "the alarm started again";
}

// The switch area shows the latest status while monitoring runs and grey
// while it does not, across stops and starts, whatever order a status and
// a stop reach the user-interface thread in.
TEST(TrayApp, SwitchAreaShowsTheLatestStatusAfterStopAndStart) {
  Fixture f;
  f.app->Start();
  gui::MainWindow* w = f.app->Window();
  auto offer = [&f](bool connected) { ASSERT_TRUE(f.report(connected, connected ? "connected" : "not connected")); };
  f.app->StartMonitoring();
  ASSERT_TRUE(f.engine.statuses);
  offer(false);
  ASSERT_TRUE(guitest::processUntil([&] { return w->SwitchAreaColor() == gui::kDisconnectedRed; }));

  f.app->StopMonitoring();
  EXPECT_EQ(w->SwitchAreaColor(), gui::kIdleGrey);
  f.app->StartMonitoring();
  EXPECT_EQ(w->SwitchAreaColor(), gui::kDisconnectedRed) << "the latest status is known";
  offer(false);  // the checks go on, the VPN still down
  ASSERT_TRUE(guitest::processUntil([&] { return w->StatusLabel()->text() == "DISCONNECTED: not connected"; }));
  guitest::processPending();
  EXPECT_EQ(w->SwitchAreaColor(), gui::kDisconnectedRed);

  // A status of the run being stopped, handled after the stop.
  offer(true);
  for (int i = 0; i < 500 && f.engine.statuses->size() > 0; ++i) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);  // received and posted, not yet handled
  f.app->StopMonitoring();
  ASSERT_TRUE(guitest::processUntil([&] { return w->StatusLabel()->text() == "Connected: connected"; }));
  EXPECT_EQ(w->SwitchAreaColor(), gui::kIdleGrey) << "a stopped watch painted as running";
}

// A manual reconnect still under way when the application quits and goes:
// what it does when it returns (history, dialogs) is dropped, never run
// against the history and window that went with the application.
TEST(TrayApp, AReconnectReturningAfterQuitTouchesNothingThatWent) {
  guitest::TrayAppParts parts;
  std::mutex mu;
  std::vector<std::thread> threads;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<bool> inside{false};
  parts.engine.duringReconnect = [&] {
    inside = true;
    gate.wait();
  };
  {
    gui::TrayDeps d = parts.deps();
    d.trayAvailable = true;
    d.spawn = [&](std::function<void()> fn) {
      std::lock_guard lock(mu);
      threads.emplace_back(std::move(fn));
    };
    gui::TrayApp app(std::move(d));
    app.Start();
    app.Window()->Button("Reconnect Now")->click();
    EXPECT_TRUE(guitest::processUntil([&] { return inside.load(); }));
    app.Quit();
  }
  release.set_value();
  {
    std::lock_guard lock(mu);
    for (auto& t : threads) t.join();
  }
  guitest::processPending();  // what the task posted on its way out
  EXPECT_EQ(parts.engine.reconnects.load(), 1);
}

// The alert claims that all other traffic is blocked only while the lock
// is in force; otherwise it says why not. The lock is engaged after the drop
// is reported, and the alert and the lock label learn of it without waiting
// for the next status.
TEST(TrayApp, AlertAndLockLineSayWhetherTheLockIsInForce) {
  const std::string active = "Network Lock is ACTIVE: all other network traffic is blocked until reconnected.";
  struct Case {
    const char* name;
    bool controller;
    std::string state;
    std::string line;
  } cases[] = {
      {"asked for, not answered yet", true, std::string(netlock::LockUnlocked),
       "Network lock is enabled but not in force: not engaged yet"},
      {"no helper in this run", false, std::string(netlock::LockUnlocked),
       "Network lock is enabled but not in force: helper unavailable"},
      {"helper not reachable", true, std::string(netlock::LockUnavailable),
       "Network lock is enabled but not in force: helper unavailable"},
      {"released by hand", true, std::string(netlock::LockSuppressed),
       "Network lock is enabled but not in force: released by hand until the VPN connects again"},
      {"in force", true, std::string(netlock::LockLocked), active},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg = Fixture::defaultConfig();
    cfg.NetLockEnabled = true;
    Fixture f(true, nullptr, cfg);
    f.engine.hasController = c.controller;
    f.engine.lockState = c.state;
    f.app->Start();
    f.app->StartMonitoring();
    ASSERT_TRUE(f.report(false, "not connected"));
    ASSERT_TRUE(guitest::processUntil([&] { return f.app->Window()->Alert() != nullptr; }));
    const QString text = f.app->Window()->Alert()->text();
    EXPECT_TRUE(text.contains(QString::fromStdString("\n\n" + c.line))) << text.toStdString();
    if (c.line != active) {
      EXPECT_FALSE(text.contains("ACTIVE")) << text.toStdString();
    }
    if (!c.controller || c.state != netlock::LockUnlocked) continue;

    // The helper answers: the lock is in force.
    {
      std::lock_guard lock(f.engine.mu);
      f.engine.lockState = std::string(netlock::LockLocked);
    }
    EXPECT_TRUE(guitest::processUntil(
        [&] {
          return f.app->Window()->Alert() && f.app->Window()->Alert()->text().contains(QString::fromStdString(active));
        },
        5s));
    EXPECT_EQ(f.app->Window()->LockLabel()->text(), "Network: LOCKED (kill switch active)");
  }
}

// Whether a label shows its text as written, by the toolkit's own rule: a
// label left to guess renders text that looks like markup as markup.
bool shownAsWritten(QLabel* l) {
  return l->textFormat() == Qt::PlainText || (l->textFormat() == Qt::AutoText && !Qt::mightBeRichText(l->text()));
}

// Connection names, error texts and history entries are shown as written:
// markup in them is never rendered, so a crafted text cannot make a
// disconnected line end in a green "Connected".
TEST(TrayApp, UserTextIsShownAsWritten) {
  const std::string crafted = "<b>Office</b> down<br><font color=green>Connected</font>";
  Fixture f;
  f.app->Start();
  f.app->StartMonitoring();
  ASSERT_TRUE(f.report(false, crafted));
  gui::MainWindow* w = f.app->Window();
  ASSERT_TRUE(guitest::processUntil([&] { return w->Alert() != nullptr; }));
  ASSERT_TRUE(guitest::processUntil([&] { return w->HistoryLabels()[0]->text().contains("<b>"); }));
  w->ShowInfo("Reconnect", "Reconnect failed: " + crafted);
  guitest::processPending();

  std::vector<std::pair<std::string, QLabel*>> labels = {
      {"status", w->StatusLabel()},
      {"history", w->HistoryLabels()[0]},
      {"alert", w->Alert()->findChild<QLabel*>("qt_msgbox_label")},
  };
  for (QMessageBox* box : w->findChildren<QMessageBox*>()) {
    if (box->windowTitle() == "Reconnect")
      labels.push_back({"information", box->findChild<QLabel*>("qt_msgbox_label")});
  }
  ASSERT_EQ(labels.size(), 4u);
  for (const auto& [name, label] : labels) {
    SCOPED_TRACE(name);
    ASSERT_NE(label, nullptr);
    EXPECT_TRUE(label->text().contains("<b>Office</b>")) << label->text().toStdString();
    EXPECT_TRUE(shownAsWritten(label));
  }
}

// "Reconnect Now" is offered only when it can start an attempt: a
// connection is configured (a settings save that configures one enables it
// at once) and no attempt, automatic or manual, is under way. The alert's
// "Reconnect" during an automatic attempt says so instead of reporting a
// failure that did not happen.
TEST(TrayApp, ReconnectNowIsOfferedOnlyWhenAnAttemptCanStart) {
  config::Config none = Fixture::defaultConfig();
  none.VPNEntryName.clear();
  Fixture f(true, nullptr, none);
  std::mutex mu;
  std::vector<std::thread> threads;
  f.app.reset();
  {
    gui::TrayDeps d = f.deps();
    d.clock = &f.clock;
    d.trayAvailable = true;
    d.spawn = [&](std::function<void()> fn) {
      std::lock_guard lock(mu);
      threads.emplace_back(std::move(fn));
    };
    f.app = std::make_unique<gui::TrayApp>(std::move(d));
  }
  f.app->Start();
  QPushButton* button = f.app->Window()->Button("Reconnect Now");
  EXPECT_FALSE(button->isEnabled()) << "nothing configured";

  // A save configures a connection: offered without a restart.
  f.app->Handler().SetConfig(Fixture::defaultConfig());
  EXPECT_TRUE(button->isEnabled());

  // An automatic attempt starts and ends: withdrawn, then offered again.
  f.engine.autoReconnecting = true;
  EXPECT_TRUE(guitest::processUntil([&] { return !button->isEnabled(); }, 5s));
  f.app->StartMonitoring();
  ASSERT_TRUE(f.report(false, "not connected"));
  ASSERT_TRUE(guitest::processUntil([&] { return f.app->Window()->Alert() != nullptr; }));
  QPushButton* alertReconnect = nullptr;
  for (QAbstractButton* b : f.app->Window()->Alert()->buttons()) {
    if (b->text() == "Reconnect") alertReconnect = qobject_cast<QPushButton*>(b);
  }
  ASSERT_NE(alertReconnect, nullptr);
  alertReconnect->click();
  guitest::processPending();
  EXPECT_EQ(f.engine.reconnects.load(), 0) << "no second attempt over the running one";
  {
    bool told = false;
    for (QMessageBox* box : f.app->Window()->findChildren<QMessageBox*>()) {
      if (box->isVisible() && box->windowTitle() == "Reconnect") {
        told = true;
        EXPECT_EQ(box->text().toStdString(), "A reconnect attempt is already under way.");
        box->close();
      }
    }
    EXPECT_TRUE(told);
  }
  f.engine.autoReconnecting = false;
  EXPECT_TRUE(guitest::processUntil([&] { return button->isEnabled(); }, 5s));

  // A manual attempt: withdrawn from the click until its outcome is shown.
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<bool> inside{false};
  f.engine.duringReconnect = [&] {
    inside = true;
    gate.wait();
  };
  button->click();
  EXPECT_FALSE(button->isEnabled());
  ASSERT_TRUE(guitest::processUntil([&] { return inside.load(); }));
  guitest::processPending();
  EXPECT_FALSE(button->isEnabled());
  release.set_value();
  EXPECT_TRUE(guitest::processUntil([&] { return button->isEnabled(); }, 5s));
  EXPECT_EQ(f.engine.reconnects.load(), 1);
  // Gone, the application ends the result dialog's countdown task.
  f.app->Quit();
  f.app.reset();
  std::lock_guard lock(mu);
  for (auto& t : threads) t.join();
}

// A long history entry (kept from an earlier run) or status never widens
// the window: on a 1024 pixel wide screen it stays as wide as it was, the
// labels shorten their text with an ellipsis and the tooltip carries all of
// it, shown as written.
TEST(TrayApp, LongTextsNeverPushTheWindowOffScreen) {
  const std::string longDetail =
      "provider <b>profile</b> " + std::string(220, 'x') + " failed: the server did not answer within 90 seconds";
  testsupport::FakeClock earlier;
  Fixture f(true, [&](gui::Prefs& p) {
    p.SetString(gui::kHistoryKey,
                gui::encodeHistory({{base::Time::fromWall(earlier.now()), "Disconnected", longDetail, "monitor"}}));
  });
  f.placement->screen = winplace::Rect{0, 0, 1024, 768};
  f.app->Start();
  gui::MainWindow* w = f.app->Window();
  f.app->StartMonitoring();
  ASSERT_TRUE(f.report(false, longDetail));
  ASSERT_TRUE(guitest::processUntil([&] { return w->StatusLabel()->text().contains("xxxx"); }));
  guitest::processPending();

  EXPECT_LE(w->minimumSizeHint().width(), 1024);
  EXPECT_LE(w->frameGeometry().width(), 1024);
  // Its default width, or what its fixed parts need where the platform's
  // style is wider (Windows: 612).
  EXPECT_EQ(w->width(), std::max(600, w->minimumSizeHint().width()));
  for (QLabel* label : {w->StatusLabel(), w->HistoryLabels()[0], w->HistoryLabels()[1]}) {
    SCOPED_TRACE(label->text().toStdString().substr(0, 40));
    EXPECT_TRUE(label->text().toStdString().find(longDetail) != std::string::npos) << "the label keeps the whole text";
    EXPECT_LE(label->width(), 600);
    QTextDocument tip;
    tip.setHtml(label->toolTip());
    EXPECT_EQ(tip.toPlainText().toStdString(), label->text().toStdString()) << label->toolTip().toStdString();
  }
  // A text that fits has no tooltip to repeat it.
  EXPECT_TRUE(w->LockLabel()->toolTip().isEmpty());
}

}  // namespace
