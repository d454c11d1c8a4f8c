// The settings dialog over the engine of the real running program: a save
// while monitoring runs leaves one monitor running, built on the saved
// settings.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "../qt_env.h"
#include "base/fs.h"
#include "gui/engine_runtime.h"
#include "gui/settings/settings_dialog.h"
#include "runtime/program.h"
#include "support/fake_clock.h"
#include "support/fake_kv.h"
#include "support/fake_program_parts.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// The program's options for these tests: watching "Office" in alert-only
// mode with files under `dir`, `extraEnv` on top, a keyring and a helper of
// the test's own, and its monitor on `clock` with `driver` for every check.
runtime::Options programOptions(const testsupport::TempDir& dir, gui::QtPrefs& prefs, testsupport::FakeClock& clock,
                                std::map<std::string, std::string> extraEnv,
                                std::function<std::unique_ptr<monitor::Driver>()> driver) {
  std::map<std::string, std::string> env = {{"VPN_ENTRY_NAME", "Office"},
                                            {"ALERT_ONLY", "true"},
                                            {"TELVIX_CONNECTIONS_FILE", base::utf8FromPath(dir / "connections.json")},
                                            {"LOG_FILE", base::utf8FromPath(dir / "telvix.log")}};
  env.merge(extraEnv);
  runtime::Options opts;
  opts.dryRun = true;
  opts.env = [env = std::move(env)](const std::string& k) { return env.contains(k) ? env.at(k) : std::string(); };
  // The real connection editor saves the shown connection first; its
  // secrets live in a keyring of the test's own.
  opts.secrets = std::make_shared<secret::KeyringStore>(std::make_shared<testsupport::MemoryKv>());
  opts.client = std::make_shared<helper::Client>(std::make_shared<testsupport::CountingDialer>());
  opts.discover = [] { return std::vector<monitor::ProfileEntry>{}; };
  opts.prefs = &prefs;
  opts.monitorOptions = {
      monitor::WithClock(&clock),
      monitor::WithDriverFactory(
          [driver = std::move(driver)](const monitor::Kind&, const monitor::DriverDeps&) { return driver(); })};
  return opts;
}

TEST(SettingsOnTheProgram, SaveWhileMonitoringKeepsOneMonitorOnTheNewSettings) {
  testsupport::TempDir dir;
  testsupport::FakeClock clock;
  gui::QtPrefs prefs(base::utf8FromPath(dir / "prefs.ini"));
  auto program = runtime::Program::Open(programOptions(dir, prefs, clock, {{"CHECK_INTERVAL_SEC", "60"}}, [] {
    return std::make_unique<testsupport::FixedDriver>(true);
  }));
  auto engine = gui::NewRuntimeEngine(*program);
  auto ch = std::make_shared<monitor::StatusChannel>(8);
  const auto ctx = base::Context::background().withCancel();

  // The tray application's start and stop, as the dialog reaches them.
  bool running = false;
  auto start = [&] {
    if (running) return;
    running = true;
    engine->StartMonitoring(ctx, ch);
  };
  auto stop = [&] {
    if (!running) return;
    running = false;
    engine->StopMonitoring();
  };

  // Saved again and again: a stop still on its way must never reach the
  // monitor started after it.
  for (int round = 1; round <= 10; ++round) {
    SCOPED_TRACE(round);
    if (round == 1) {
      start();
      ASSERT_TRUE(ch->receive(ctx.withTimeout(10s)));
    }
    const auto before = program->CurrentMonitor();

    gui::SettingsDeps s;
    s.engine = engine.get();
    s.prefs = &prefs;
    s.running = [&] { return running; };
    s.startMonitoring = start;
    s.stopMonitoring = stop;
    s.netlock.spawn = [](std::function<void()> fn) { fn(); };
    s.netlock.post = [](std::function<void()> fn) { fn(); };
    gui::SettingsDialog d(nullptr, std::move(s));
    d.Entry("retry_max")->setText(QString::number(round));
    ASSERT_TRUE(d.save()) << d.ErrorLabel()->text().toStdString();

    EXPECT_TRUE(running);
    EXPECT_EQ(program->Config()->RetryMax, round);
    EXPECT_NE(program->CurrentMonitor(), before) << "a new monitor";
    EXPECT_TRUE(program->Monitoring());
    QThread::msleep(20);
    EXPECT_TRUE(program->Monitoring()) << "the stop before the save ended the new monitor";
    while (ch->tryReceive()) {
    }
  }
  stop();
  engine->Shutdown();
}

// A status check that does not end at once (a lock request pending, a slow
// service query): the run it belongs to outlives its stop by that long.
class SlowDriver final : public monitor::Driver {
 public:
  base::Result<std::vector<netlock::Endpoint>> Endpoints(const base::Context&, const config::Config&,
                                                         const std::string&) override {
    return std::vector<netlock::Endpoint>{};
  }
  monitor::StatusResult Status(const base::Context&, const config::Config&, const std::string& name) override {
    std::this_thread::sleep_for(300ms);
    return {false, "not connected to " + name, std::nullopt};
  }
};

// The switch turned off and on again while the old run is still ending:
// monitoring runs once it has ended, as the switch says.
TEST(EngineOnTheProgram, OffAndOnWhileTheOldRunEndsLeavesMonitoringOn) {
  testsupport::TempDir dir;
  testsupport::FakeClock clock;
  gui::QtPrefs prefs(base::utf8FromPath(dir / "prefs.ini"));
  auto program =
      runtime::Program::Open(programOptions(dir, prefs, clock, {}, [] { return std::make_unique<SlowDriver>(); }));
  auto engine = gui::NewRuntimeEngine(*program);
  auto ch = std::make_shared<monitor::StatusChannel>(8);
  const auto ctx = base::Context::background().withCancel();

  engine->StartMonitoring(ctx, ch);
  ASSERT_TRUE(guitest::processUntil([&] { return program->CurrentMonitor() != nullptr; }));
  const auto first = program->CurrentMonitor();
  QThread::msleep(50);  // its first check under way
  engine->StopMonitoring();
  engine->StartMonitoring(ctx, ch);

  EXPECT_TRUE(guitest::processUntil([&] { return program->CurrentMonitor() != first && program->Monitoring(); }, 5s))
      << "the switch says on, no monitor runs";
  QThread::msleep(500);
  EXPECT_TRUE(program->Monitoring());
  engine->StopMonitoring();
  engine->Shutdown();
}

}  // namespace
