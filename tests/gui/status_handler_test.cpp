/*
 * Feeds VPN statuses, alert answers and manual reconnects to gui::StatusHandler and checks what
 * reaches the view, alarm, notifier, history and log. Work the handler posts waits in a queue
 * until the test thread runs it, while work it spawns runs on real threads that post back. Time
 * for the handler is a fake clock, so a countdown moves only when a test advances it, and only
 * once its timer is registered. The last two tests call the label and message functions directly,
 * without a handler.
 */
#include "gui/status_handler.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "fakes.h"
#include "qt_env.h"
#include "support/memory_log.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using guitest::FakeAlarm;
using guitest::FakeEngine;
using guitest::FakeNotifier;
using guitest::FakeView;

// The tests count on these values: the countdown texts start from the timeout of 3, and the beep
// and popup counts need both success switches on. The minimum alert duration keeps its default, so
// a test that needs one sets it.
config::Config baseConfig() {
  config::Config c;
  c.VPNEntryName = "Office";
  c.Notifications = true;
  c.ReconnectSuccessPopupEnabled = true;
  c.ReconnectSuccessSoundEnabled = true;
  c.ReconnectSuccessTimeoutSec = 3;
  return c;
}

// The handler with every collaborator faked. Posted functions queue until
// the test runs them, as the user-interface thread would; spawned tasks
// run on threads of their own.
struct Fixture {
  // The engine is initialised from cfg, not from the moved-from parameter c, which works because
  // cfg is declared before it. The lambdas capture this, so the fixture must not change address.
  explicit Fixture(config::Config c = baseConfig()) : cfg(std::move(c)), engine(cfg) {
    gui::StatusHandler::Deps d;
    d.view = &view;
    d.alarm = &alarm;
    d.notifier = &notifier;
    d.history = &history;
    d.engine = &engine;
    d.prefs = &prefs;
    d.clock = &clock;
    d.log = testsupport::memoryLogger(log);
    d.post = [this](std::function<void()> f) {
      // The handler may post from a task's thread while the test thread swaps the queue, so both
      // sides take the lock.
      std::lock_guard l(mu);
      posted.push_back(std::move(f));
    };
    d.spawn = [this](std::function<void()> f) {
      std::lock_guard l(mu);
      // The thread starts while the lock is held; a task that posts at once simply waits until
      // this lambda returns.
      tasks.emplace_back(std::move(f));
    };
    handler = std::make_shared<gui::StatusHandler>(std::move(d), cfg);
  }
  // Each pass moves the fake clock one second, so up to 12 seconds of countdown can run out, well
  // over the 3 of baseConfig. The loop ends early when no timer shows up within 20ms. The join
  // must follow, because destroying a std::thread that is still joinable terminates the program.
  ~Fixture() {
    // Lets every countdown run out, then joins the tasks.
    for (int i = 0; i < 12 && clock.waitForTimers(1, 20ms); ++i) {
      clock.advance(1s);
      runPosted();
    }
    joinTasks();
  }

  // Waits for the spawned tasks (a task may post while this waits).
  void joinTasks() {
    std::vector<std::thread> running;
    {
      // Only the swap happens under the lock. Joining while holding it would deadlock with a task
      // that is trying to post. Tasks spawned during the join go into the emptied list and are
      // left for the next call.
      std::lock_guard l(mu);
      running.swap(tasks);
    }
    for (auto& t : running) t.join();
  }

  // Runs what was posted, in order, until nothing more arrives within a
  // short real-time grace (tasks post from their own threads).
  void runPosted(std::chrono::milliseconds grace = 20ms) {
    // The grace is real time, not the fake clock's, because it waits for other threads to get
    // their work done.
    auto until = std::chrono::steady_clock::now() + grace;
    while (std::chrono::steady_clock::now() < until) {
      std::vector<std::function<void()>> batch;
      {
        std::lock_guard l(mu);
        // Taking the whole batch out first lets the functions run without the lock, so they can
        // post or spawn again; the mutex is not recursive. What they add is picked up by a later
        // pass.
        batch.swap(posted);
      }
      if (batch.empty()) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      for (auto& f : batch) gui::runUIFunc(f);
      // The grace starts again after each batch, so the call returns only after a quiet spell, not
      // at a fixed time after it began.
      until = std::chrono::steady_clock::now() + grace;
    }
  }

  // Stamps the status with the fake clock's time and runs the posted work before returning, so a
  // test can check the view straight away.
  void status(bool connected, const std::string& details, bool running = true) {
    monitor::Status s{
        .Profile = "Office", .Connected = connected, .Details = details, .Time = base::Time::fromWall(clock.now())};
    handler->Handle(s, running);
    runPosted();
  }

  std::vector<std::string> historyKinds() const {
    std::vector<std::string> kinds;
    // The history lists its newest entry first, so putting each one at the front reverses it.
    for (const auto& e : history.Entries()) kinds.insert(kinds.begin(), e.Kind);  // oldest first
    return kinds;
  }

  // The order of the fields matters: engine reads cfg, prefs needs dir, alarm needs clock, and
  // history needs prefs and log when they are initialised.
  config::Config cfg;
  testsupport::FakeClock clock;
  testsupport::TempDir dir;
  gui::QtPrefs prefs{base::utf8FromPath(dir / "prefs.ini")};
  std::shared_ptr<testsupport::MemoryLog> log = std::make_shared<testsupport::MemoryLog>();
  FakeView view;
  FakeAlarm alarm{clock};
  FakeNotifier notifier;
  FakeEngine engine;
  gui::History history{prefs, testsupport::memoryLogger(log), nullptr, nullptr};
  // Declared after the collaborators it holds pointers to, so the fixture lets go of it before
  // they are destroyed.
  std::shared_ptr<gui::StatusHandler> handler;
  // Guards posted and tasks, the two fields that other threads may touch.
  std::mutex mu;
  std::vector<std::function<void()>> posted;
  std::vector<std::thread> tasks;
};

// Statuses and answers in order: "C" connected, "D" disconnected, "confirm"
// and "reconnect" answer the alert that is up.
TEST(StatusHandler, Sequences) {
  // In the third case the first D raises an alert and confirm answers it, so the next two D steps
  // add neither an alert nor a history entry. C then brings one beep and one popup, and the last D
  // raises the second alert. In the fifth case the entry is only spaces, so reconnect gives an
  // information box and the following D alerts again, still with a single history entry.
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    std::string entry;
    std::vector<std::string> history;
    int alerts;
    int loops;
    int successBeeps;
    int popups;
    std::vector<std::string> notifications;
    int infos;
  } cases[] = {
      {"first status connected", {"C"}, "Office", {"Connected"}, 0, 0, 0, 0, {"Telvix: VPN connected: up"}, 0},
      {"first status disconnected",
       {"D"},
       "Office",
       {"Disconnected"},
       1,
       1,
       0,
       0,
       {"Telvix: VPN disconnected: down"},
       0},
      {"confirm, then more disconnects, then back, then down again",
       {"D", "confirm", "D", "D", "C", "D"},
       "Office",
       {"Disconnected", "Reconnected", "Disconnected"},
       2,
       2,
       1,
       1,
       {"Telvix: VPN disconnected: down", "Telvix: VPN connected: up", "Telvix: VPN disconnected: down"},
       0},
      {"connected while the alert is up",
       {"D", "C"},
       "Office",
       {"Disconnected", "Reconnected"},
       1,
       1,
       1,
       1,
       {"Telvix: VPN disconnected: down", "Telvix: VPN connected: up"},
       0},
      {"reconnect without an entry: information, alert again",
       {"D", "reconnect", "D"},
       "  ",
       {"Disconnected"},
       2,
       2,
       0,
       0,
       {"Telvix: VPN disconnected: down"},
       1},
      {"repeated connected statuses change nothing",
       {"C", "C", "C"},
       "Office",
       {"Connected"},
       0,
       0,
       0,
       0,
       {"Telvix: VPN connected: up"},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg = baseConfig();
    cfg.VPNEntryName = c.entry;
    Fixture f(cfg);
    for (const auto& step : c.steps) {
      if (step == "C") f.status(true, "up");
      if (step == "D") f.status(false, "down");
      if (step == "confirm" || step == "reconnect") {
        // A failure here leaves the whole test function, so the cases after this one do not run
        // either.
        ASSERT_TRUE(f.view.alertUp) << step;
        f.view.answer(step == "confirm");
        f.runPosted();
      }
    }
    EXPECT_EQ(f.historyKinds(), c.history);
    EXPECT_EQ(f.view.alerts.size(), static_cast<std::size_t>(c.alerts));
    EXPECT_EQ(f.alarm.count("loop "), c.loops);
    EXPECT_EQ(f.alarm.count("beep success"), c.successBeeps);
    EXPECT_EQ(f.view.results.size(), static_cast<std::size_t>(c.popups));
    EXPECT_EQ(f.notifier.all(), c.notifications);
    EXPECT_EQ(f.view.infos.size(), static_cast<std::size_t>(c.infos));
    EXPECT_EQ(f.engine.reconnects.load(), 0) << "only the user's Reconnect with an entry starts one";
  }
}

// The first status paints the circle green but the area grey, since monitoring is not running. The
// second is identical and paints nothing. The third changes only running, so only the area turns
// green, and the fourth turns both red. That makes two texts, two circle colours and three area
// colours from four calls.
TEST(StatusHandler, LabelsAndColoursRepaintOnlyOnChange) {
  Fixture f;
  f.status(true, "up", /*running=*/false);
  f.status(true, "up", false);
  f.status(true, "up", true);
  f.status(false, "gone", true);
  EXPECT_EQ(f.view.statusTexts, (std::vector<std::string>{"Connected: up", "DISCONNECTED: gone"}));
  EXPECT_EQ(f.view.circle, (std::vector<gui::Rgb>{gui::kConnectedGreen, gui::kDisconnectedRed}));
  EXPECT_EQ(f.view.area, (std::vector<gui::Rgb>{gui::kIdleGrey, gui::kConnectedGreen, gui::kDisconnectedRed}));
  EXPECT_EQ(f.view.lastChange.rfind("Last change: ", 0), 0u);
  EXPECT_EQ(f.view.lock, "Network: Lock disabled");
}

TEST(StatusHandler, ConnectedWhileTheAlertIsUpStopsTheAlarmAndClosesTheAlert) {
  Fixture f;
  f.status(false, "down");
  ASSERT_TRUE(f.view.alertUp);
  f.status(true, "up");
  EXPECT_FALSE(f.view.alertUp);
  EXPECT_EQ(f.alarm.count("stop"), 1);
  EXPECT_FALSE(f.handler->AlertShown());
}

// With a minimum of 10 seconds and 4 already played, 6 remain. The alert counts as acknowledged at
// once even though the sound goes on.
TEST(StatusHandler, ConfirmBeforeTheMinimumKeepsTheAlarmAndLogsWhatRemains) {
  config::Config cfg = baseConfig();
  cfg.AlertMinDurationSec = 10;
  Fixture f(cfg);
  f.status(false, "down");
  f.clock.advance(4s);
  f.view.answer(true);
  EXPECT_EQ(f.log->count("alert sound kept playing until minimum duration"), 1);
  EXPECT_NE(f.log->text().find(R"("remaining":"6s")"), std::string::npos) << f.log->text();
  EXPECT_TRUE(f.handler->Acknowledged());
}

TEST(StatusHandler, ReconnectFromTheAlertRunsTheManualReconnect) {
  Fixture f;
  f.status(false, "down");
  f.view.answer(false);
  // The task must finish first, so that its outcome is queued when runPosted looks. Joining after
  // the popup has opened would also wait for its countdown, which stands still until the test
  // advances the clock.
  f.joinTasks();
  f.runPosted();
  EXPECT_EQ(f.engine.reconnects.load(), 1);
  EXPECT_EQ(f.historyKinds(), (std::vector<std::string>{"Disconnected", "Reconnect requested", "Reconnect succeeded"}));
  EXPECT_EQ(f.view.results, std::vector<std::string>{"Reconnect: Reconnect succeeded."});
}

TEST(StatusHandler, ManualReconnectOutcomes) {
  struct Case {
    const char* name;
    monitor::ReconnectResult result;
    std::string kind;
    std::string detail;
    std::vector<std::string> results;
    std::vector<std::string> infos;
  } cases[] = {
      {"succeeded", {.ok = true}, "Reconnect succeeded", "Office", {"Reconnect: Reconnect succeeded."}, {}},
      {"did not succeed",
       {.ok = false},
       "Reconnect did not succeed",
       "Office",
       {},
       {"Reconnect: Reconnect did not succeed."}},
      {"failed",
       {.ok = false, .error = base::Error("rasdial: 691")},
       "Reconnect failed",
       "rasdial: 691",
       {},
       {"Reconnect: Reconnect failed: rasdial: 691"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg = baseConfig();
    // The spaces are there to show that the name is trimmed: the history detail below is expected
    // to be plain "Office".
    cfg.VPNEntryName = "  Office ";
    Fixture f(cfg);
    f.engine.reconnectResult = c.result;
    f.handler->ManualReconnect();
    f.joinTasks();
    f.runPosted();
    const auto entries = f.history.Entries();
    // Stops before the indexing below if an entry is absent. Entry 1 is the request and entry 0
    // its outcome, as the newest comes first.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].Kind, "Reconnect requested");
    EXPECT_EQ(entries[1].Detail, "Office");
    EXPECT_EQ(entries[0].Kind, c.kind);
    // The detail is the entry name unless the reconnect returned an error, in which case it is the
    // error's text.
    EXPECT_EQ(entries[0].Detail, c.detail);
    EXPECT_EQ(entries[0].Source, "ui");
    EXPECT_EQ(f.view.results, c.results);
    EXPECT_EQ(f.view.infos, c.infos);
  }
}

TEST(StatusHandler, ManualReconnectThenConnectedWithinFiveSecondsShowsTwiceWithoutBeep) {
  Fixture f;
  f.status(false, "down");
  f.view.answer(true);
  f.handler->ManualReconnect();
  f.joinTasks();
  f.runPosted();
  // The connection arrives 2 seconds of fake time after the request, inside the five-second span,
  // so it shows a second result but does not beep.
  f.clock.advance(2s);
  f.status(true, "up");
  EXPECT_EQ(f.view.results.size(), 2u) << "the second replaces the first";
  EXPECT_EQ(f.alarm.count("beep success"), 0);

  // Long after the manual request the next reconnection beeps again.
  f.clock.advance(60s);
  f.status(false, "down");
  f.view.answer(true);
  f.status(true, "up");
  EXPECT_EQ(f.alarm.count("beep success"), 1);
}

// The first text appears at once with 3. The ticks then give 2, 1 and the closing text, so three
// seconds produce four texts, and the third tick also closes the window.
TEST(ResultDialog, CountsDownFromTheTimeoutAndCloses) {
  Fixture f;
  f.handler->ShowResult("Reconnect", "Reconnect succeeded.");
  EXPECT_EQ(f.view.countdowns, std::vector<std::string>{"Closing in 3 seconds\u2026"});
  for (int i = 0; i < 3; ++i) {
    // The countdown registers its timer on its own thread. Advancing before that would leave the
    // tick unfired and the count one behind.
    ASSERT_TRUE(f.clock.waitForTimers(1));
    f.clock.advance(1s);
    f.runPosted(50ms);
  }
  EXPECT_EQ(f.view.countdowns, (std::vector<std::string>{"Closing in 3 seconds\u2026", "Closing in 2 seconds\u2026",
                                                         "Closing in 1 seconds\u2026", "Closing\u2026"}));
  EXPECT_FALSE(f.view.resultUp);
  EXPECT_EQ(f.log->count("reconnect result dialog auto-closed"), 1);
  EXPECT_NE(f.log->text().find(R"("timeout_sec":3)"), std::string::npos);
}

TEST(ResultDialog, UntickingRestartsTheCountdownFromTheFullTimeout) {
  Fixture f;
  f.handler->ShowResult("Reconnect", "Reconnect succeeded.");
  ASSERT_TRUE(f.clock.waitForTimers(1));
  f.clock.advance(1s);
  f.runPosted(50ms);
  f.view.toggled(true);  // ticked: counting stops
  EXPECT_EQ(f.view.countdowns.back(), "Auto-close disabled");
  // The default passed is false, so true can only come from the stored value.
  EXPECT_TRUE(f.prefs.Bool("reconnect_success_no_autoclose", false));
  // The task keeps setting timers while the box is ticked. Five seconds is more than the full
  // timeout of 3, so a countdown that was still counting would have closed the window by now.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(f.clock.waitForTimers(1));
    f.clock.advance(1s);
    f.runPosted(20ms);
  }
  EXPECT_TRUE(f.view.resultUp) << "no auto-close while ticked";
  f.view.toggled(false);
  EXPECT_EQ(f.view.countdowns.back(), "Closing in 3 seconds\u2026");
  // One second had gone before the box was ticked. Had the count resumed at 2, these two ticks
  // would close the window; from a fresh 3 they leave one second.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(f.clock.waitForTimers(1));
    f.clock.advance(1s);
    f.runPosted(50ms);
  }
  EXPECT_TRUE(f.view.resultUp) << "two seconds into a fresh three";
  ASSERT_TRUE(f.clock.waitForTimers(1));
  f.clock.advance(1s);
  f.runPosted(50ms);
  EXPECT_FALSE(f.view.resultUp);
}

// The window goes while the countdown runs: a tick already queued and the
// ticks to come leave the window alone.
TEST(ResultDialog, ClosingTheHandlerEndsTheCountdown) {
  Fixture f;
  f.handler->ShowResult("Reconnect", "Reconnect succeeded.");
  ASSERT_TRUE(f.clock.waitForTimers(1));
  f.clock.advance(1s);
  // Waits until the tick is in the queue but has not run, which is the moment under test. The lock
  // is needed because the countdown's thread is the one that posts.
  ASSERT_TRUE(guitest::processUntil([&] {
    std::lock_guard l(f.mu);
    return !f.posted.empty();
  }));
  // Must come before runPosted. In the other order the queued tick would run on an open handler
  // and write a second countdown text.
  f.handler->Close();
  f.runPosted();
  EXPECT_EQ(f.view.countdowns, std::vector<std::string>{"Closing in 3 seconds\u2026"});
  // The task notices the close on its own thread, so its last timer may take a moment of real time
  // to go.
  EXPECT_TRUE(guitest::processUntil([&] { return f.clock.pendingTimers() == 0; }, 1s)) << "the countdown task ended";
}

TEST(ResultDialog, OpenedWithAutoCloseOffNeverCounts) {
  Fixture f;
  // Has to be stored before ShowResult, as the choice at opening decides whether a countdown
  // starts at all.
  f.prefs.SetBool("reconnect_success_no_autoclose", true);
  f.handler->ShowResult("Reconnect", "Reconnect succeeded.");
  EXPECT_TRUE(f.view.resultNoAutoClose);
  EXPECT_EQ(f.view.countdowns, std::vector<std::string>{"Auto-close disabled"});
  f.view.toggled(false);
  // The default is true here, so a false result proves that unticking wrote the preference.
  EXPECT_FALSE(f.prefs.Bool("reconnect_success_no_autoclose", true));
  EXPECT_EQ(f.view.countdowns.size(), 1u) << "the check box only stores the choice";
  EXPECT_EQ(f.clock.pendingTimers(), 0u);
}

// The checks have an order: a disabled lock wins over everything, then an absent controller, and
// only then does the state count. That is why "locked" appears in the first three rows with three
// different labels.
TEST(LockLabel, Table) {
  struct Case {
    bool enabled;
    bool controller;
    std::string state;
    const char* want;
  } cases[] = {
      {false, true, "locked", "Network: Lock disabled"},
      {true, false, "locked", "Network: Helper unavailable"},
      {true, true, "locked", "Network: LOCKED (kill switch active)"},
      {true, true, "suppressed", "Network: Unlocked (manual override)"},
      {true, true, "unavailable", "Network: Helper unavailable"},
      {true, true, "unlocked", "Network: Unlocked"},
      {true, true, "", "Network: Unlocked"},
  };
  for (const auto& c : cases) EXPECT_EQ(gui::lockLabelText(c.enabled, c.controller, c.state), c.want) << c.state;
}

TEST(AlertMessage, Variants) {
  // The expected text is put together in a fixed order: the details, the normal or alert-only
  // instructions, the lock line, then the minimum duration. The third case has both optional parts
  // and so pins their order.
  const std::string normal =
      "\n\nPress Confirm to acknowledge and stop the alert sound.\nPress Reconnect to stop the alert sound and attempt "
      "a reconnect.";
  const std::string alertOnly =
      "\n\nAlert-only mode: Telvix will not reconnect automatically.\nPress Confirm to acknowledge and stop the alert "
      "sound.\nPress Reconnect to stop the alert sound and attempt a reconnect now.";
  const std::string lock = "\n\nNetwork Lock is ACTIVE: all other network traffic is blocked until reconnected.";
  struct Case {
    bool alertOnly, netLock;
    std::int64_t minSec;
    std::string want;
  } cases[] = {
      {false, false, 0, "VPN disconnected.\nrasdial: none" + normal},
      {true, false, 0, "VPN disconnected.\nrasdial: none" + alertOnly},
      {false, true, 10,
       "VPN disconnected.\nrasdial: none" + normal + lock + "\n\nThe alert sound plays for at least 10 seconds."},
      {false, false, 99999,
       "VPN disconnected.\nrasdial: none" + normal + "\n\nThe alert sound plays for at least 3600 seconds."},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.AlertOnly = c.alertOnly;
    cfg.NetLockEnabled = c.netLock;
    // Zero leaves the duration sentence out, 10 is shown as it is, and 99999 is shown as 3600, the
    // upper limit.
    cfg.AlertMinDurationSec = c.minSec;
    // The controller flag and the state are the same for each case, so the lock line depends only
    // on netLock.
    EXPECT_EQ(gui::alertMessage(cfg, "rasdial: none", gui::lockAlertLine(c.netLock, true, "locked")), c.want);
  }
}

}  // namespace
