#include "gui/update/update_checker.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "gui/fakes.h"
#include "release_server.h"
#include "support/fake_clock.h"
#include "support/memory_log.h"

namespace {

using namespace std::chrono_literals;
using guitest::ReleaseServer;

// Gives a checker that was woken by mistake the time to show it.
void settle() {
  std::this_thread::sleep_for(30ms);
}

// The checker on its own thread with a fake clock, against the release
// server.
struct CheckerRig : ReleaseServer {
  explicit CheckerRig(config::Config c) : cfg(std::move(c)) {}
  CheckerRig() : CheckerRig(ReleaseServer().config()) {}
  ~CheckerRig() { stop(); }

  // Starts the checker with `cfg` as the configuration in force.
  void start() {
    live = std::make_shared<const config::Config>(cfg);
    checker = std::make_unique<gui::UpdateChecker>(
        gui::UpdateChecker::Deps{
            .notifier = &notifier, .log = testsupport::memoryLogger(log), .clock = &clock, .seams = seams()},
        [this] {
          std::lock_guard lock(mu);
          return live;
        });
    thread = std::thread([this] { checker->Run(ctx); });
  }
  // A settings save while the checker runs.
  void change(const std::function<void(config::Config&)>& edit) {
    std::lock_guard lock(mu);
    config::Config next = *live;
    edit(next);
    live = std::make_shared<const config::Config>(std::move(next));
  }
  // Lets `d` pass in one step once the checker waits, and returns when it
  // waits again (it has looked at the settings and decided).
  void pass(base::Duration d) {
    ASSERT_TRUE(clock.waitForTimers(1));
    clock.advance(d);
    ASSERT_TRUE(clock.waitForTimers(1));
  }
  void stop() {
    ctx.cancel();
    if (thread.joinable()) thread.join();
  }
  bool waitChecks(int n) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (checker->CompletedChecks() < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  // Lets the first check come (the checker is waiting its first delay).
  void firstCheck() {
    ASSERT_TRUE(clock.waitForTimers(1));
    clock.advance(15s);
    ASSERT_TRUE(waitChecks(1));
  }

  config::Config cfg;
  std::mutex mu;
  config::Snapshot live;
  testsupport::FakeClock clock;
  guitest::FakeNotifier notifier;
  std::shared_ptr<testsupport::MemoryLog> log = std::make_shared<testsupport::MemoryLog>();
  base::Context ctx = base::Context::background().withCancel();
  std::unique_ptr<gui::UpdateChecker> checker;
  std::thread thread;
};

TEST(UpdateChecker, FirstCheckAfter15SecondsThenEveryInterval) {
  const struct {
    const char* label;
    base::Duration configured;
    base::Duration want;
  } cases[] = {
      {"zero means six hours", 0s, 6h},
      {"negative means six hours", -30s, 6h},
      {"configured interval", 2h, 2h},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    CheckerRig rig;
    rig.cfg.UpdateInterval = c.configured;
    rig.publish({.tag = "v1.0.40"});
    rig.start();

    ASSERT_TRUE(rig.clock.waitForTimers(1));
    rig.clock.advance(15s - 1ms);
    settle();
    EXPECT_EQ(rig.checker->CompletedChecks(), 0);
    EXPECT_TRUE(rig.server.requests().empty());
    rig.clock.advance(1ms);
    ASSERT_TRUE(rig.waitChecks(1));
    EXPECT_EQ(rig.server.requests().size(), 1u);

    ASSERT_TRUE(rig.clock.waitForTimers(1));
    rig.clock.advance(c.want - 1ms);
    settle();
    EXPECT_EQ(rig.checker->CompletedChecks(), 1);
    EXPECT_EQ(rig.server.requests().size(), 1u);
    rig.clock.advance(1ms);
    ASSERT_TRUE(rig.waitChecks(2));

    ASSERT_TRUE(rig.clock.waitForTimers(1));
    rig.clock.advance(c.want);
    ASSERT_TRUE(rig.waitChecks(3));
    EXPECT_EQ(rig.server.requests().size(), 3u);
    EXPECT_TRUE(rig.notifier.all().empty());  // up to date: silent
  }
}

// No check is made while updates are off or no GitHub repository is
// configured (a web-site source alone is checked only by hand). The
// settings are read again while the application runs: turning updates on
// or off in Settings takes effect without a restart.
TEST(UpdateChecker, FollowsTheSettingsWhileRunning) {
  const struct {
    const char* label;
    std::function<void(config::Config&)> off, on;
  } cases[] = {{"disabled", [](config::Config& c) { c.UpdateDisabled = true; },
                [](config::Config& c) { c.UpdateDisabled = false; }},
               {"web site only",
                [](config::Config& c) {
                  c.UpdateRepo = " ";
                  c.UpdateBaseURL = "https://telvix.example/";
                },
                [](config::Config& c) { c.UpdateRepo = "acme/telvix"; }}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    {
      SCOPED_TRACE("off at start, turned on later");
      CheckerRig rig;
      rig.cfg.UpdateInterval = 2h;
      c.off(rig.cfg);
      rig.publish({.tag = "v1.0.40"});
      rig.start();
      rig.pass(15s);
      rig.pass(3h);
      EXPECT_EQ(rig.checker->CompletedChecks(), 0);
      EXPECT_TRUE(rig.server.requests().empty());

      rig.change(c.on);
      rig.clock.advance(gui::kUpdateSettingsRecheck);
      ASSERT_TRUE(rig.waitChecks(1));
      rig.pass(2h - 1ms);
      EXPECT_EQ(rig.checker->CompletedChecks(), 1);
      rig.clock.advance(1ms);
      ASSERT_TRUE(rig.waitChecks(2));
      EXPECT_EQ(rig.server.requests().size(), 2u);
    }
    {
      SCOPED_TRACE("on at start, turned off after the first check");
      CheckerRig rig;
      rig.cfg.UpdateInterval = 2h;
      rig.publish({.tag = "v1.0.40"});
      rig.start();
      rig.firstCheck();
      rig.change(c.off);
      for (int i = 0; i < 3; ++i) rig.pass(2h);
      EXPECT_EQ(rig.checker->CompletedChecks(), 1);
      EXPECT_EQ(rig.server.requests().size(), 1u);
    }
  }
}

// A shorter interval saved in Settings applies to the wait under way.
TEST(UpdateChecker, ANewIntervalAppliesToTheWaitUnderWay) {
  CheckerRig rig;
  rig.cfg.UpdateInterval = 6h;
  rig.publish({.tag = "v1.0.40"});
  rig.start();
  rig.firstCheck();
  rig.pass(30min);
  rig.change([](config::Config& c) { c.UpdateInterval = 1h; });
  rig.pass(30min - 1ms);
  EXPECT_EQ(rig.checker->CompletedChecks(), 1);
  rig.clock.advance(1ms);
  ASSERT_TRUE(rig.waitChecks(2));
}

TEST(UpdateChecker, EndsWithItsContext) {
  CheckerRig waiting;
  waiting.start();
  ASSERT_TRUE(waiting.clock.waitForTimers(1));
  waiting.stop();
  EXPECT_TRUE(waiting.server.requests().empty());

  // A check that hangs is abandoned when the application ends.
  CheckerRig hanging;
  hanging.server.route("/repos/acme/telvix/releases", updatetest::Reply{200, "[", {}, 0ms, 0});
  hanging.start();
  ASSERT_TRUE(hanging.clock.waitForTimers(1));
  hanging.clock.advance(15s);
  while (hanging.server.requests().empty()) std::this_thread::sleep_for(1ms);
  const auto before = std::chrono::steady_clock::now();
  hanging.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
  EXPECT_EQ(hanging.log->count("auto-update check failed"), 0);  // quitting is not a failure
}

TEST(UpdateChecker, NotificationsAndAutomaticStaging) {
  const struct {
    const char* label;
    ReleaseServer::Release release;
    bool autoDownload, applyOnExit;
    std::vector<std::string> notes;
    bool staged;
    const char* warning;
  } cases[] = {
      {"announced only", {}, false, true, {"Telvix Update: New version available: v1.0.41"}, false, nullptr},
      {"staged, applied on next start",
       {},
       true,
       true,
       {"Telvix Update: New version available: v1.0.41",
        "Telvix Update: Update downloaded; it will be applied on next start."},
       true,
       nullptr},
      {"staged, restart to apply",
       {},
       true,
       false,
       {"Telvix Update: New version available: v1.0.41", "Telvix Update: Update downloaded; restart the app to apply."},
       true,
       nullptr},
      {"bad signature",
       {.goodSignature = false},
       true,
       true,
       {"Telvix Update: New version available: v1.0.41"},
       false,
       "auto-update download failed"},
      {"up to date", {.tag = "v1.0.40"}, true, true, {}, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    CheckerRig rig;
    rig.cfg.AutoDownloadUpdates = c.autoDownload;
    rig.cfg.ApplyUpdateOnExit = c.applyOnExit;
    rig.publish(c.release);
    rig.start();
    rig.firstCheck();
    EXPECT_EQ(rig.notifier.all(), c.notes);
    if (c.staged) {
      EXPECT_TRUE(rig.file(update::stagedPath(rig.exe)) == guitest::kNewProgram);
    } else {
      EXPECT_FALSE(std::filesystem::exists(update::stagedPath(rig.exe)));
    }
    EXPECT_FALSE(std::filesystem::exists(update::downloadPath(rig.exe)));
    EXPECT_TRUE(rig.file(rig.exe) == guitest::kOldProgram);  // applied only at the next start
    if (c.warning) {
      EXPECT_EQ(rig.log->count(c.warning), 1);
      EXPECT_NE(rig.log->text().find("signature verification failed"), std::string::npos);
    }
  }
}

TEST(UpdateChecker, FailedCheckIsOnlyLogged) {
  CheckerRig rig;
  rig.releases("{}", 500);
  rig.start();
  rig.firstCheck();
  EXPECT_EQ(rig.log->count("auto-update check failed"), 1);
  EXPECT_NE(rig.log->text().find("github api returned 500"), std::string::npos);
  EXPECT_TRUE(rig.notifier.all().empty());
}

// The channel, the trimmed addresses and the signature rule the checks and
// downloads are given.
TEST(UpdateOptions, FromTheConfiguration) {
  config::Config c;
  c.UpdateRepo = "  acme/telvix\t";
  c.UpdateBaseURL = " https://telvix.example/ ";
  c.UpdatePublicKey = "key";
  c.UpdateRequireSignature = true;
  for (const auto& [configured, want] : std::vector<std::pair<std::string, std::string>>{
           {"beta", "beta"}, {"Beta", "stable"}, {" beta", "stable"}, {"", "stable"}, {"nightly", "stable"}}) {
    c.UpdateChannel = configured;
    const update::Options o = gui::updateCheckOptions(c, {});
    EXPECT_EQ(o.Channel, want) << configured;
    EXPECT_EQ(o.Repo, "acme/telvix");
    EXPECT_EQ(o.BaseURL, "https://telvix.example/");
    EXPECT_EQ(o.PublicKey, "key");
    EXPECT_FALSE(o.RequireSignature);  // a check needs none
    EXPECT_EQ(o.HTTPClient, nullptr);
  }
}

}  // namespace

namespace {

// The background checker and the dialog stage to the same file names; a
// second staging waits for the first instead of writing into its files,
// and gives up when its own context ends.
TEST(StageUpdate, StagingsTakeTurns) {
  ReleaseServer rig;
  rig.publish({});
  const std::string name = updatetest::assetNameFor(update::kBuildPlatform);
  rig.server.route("/dl/" + name, updatetest::Reply{200, guitest::kNewProgram, {}, 0ms, 10});
  update::Options opts = gui::updateCheckOptions(rig.config(), rig.seams());
  opts.RequireSignature = true;
  update::Result release;
  release.AssetName = name;
  release.AssetURL = rig.server.url("/dl/" + name);
  release.SigURL = rig.server.url("/dl/" + name + ".sig");

  const base::Context first = base::Context::background().withCancel();
  std::thread stalled([&] { EXPECT_FALSE(gui::stageUpdate(first, opts, release, rig.seams())); });
  while (rig.server.requests().empty()) std::this_thread::sleep_for(1ms);

  const base::Context second = base::Context::background().withCancel();
  std::optional<base::Result<std::filesystem::path>> waited;
  std::thread waiting([&] { waited = gui::stageUpdate(second, opts, release, rig.seams()); });
  settle();
  EXPECT_EQ(rig.server.requests().size(), 1u);  // still waiting for its turn
  second.cancel();
  waiting.join();
  ASSERT_TRUE(waited && !*waited);
  EXPECT_TRUE(base::is(waited->error(), base::ErrCanceled));

  rig.server.route("/dl/" + name, updatetest::Reply{200, guitest::kNewProgram});
  const base::Context third = base::Context::background().withCancel();
  std::optional<base::Result<std::filesystem::path>> staged;
  std::thread next([&] { staged = gui::stageUpdate(third, opts, release, rig.seams()); });
  settle();
  EXPECT_EQ(rig.server.requests().size(), 1u);
  first.cancel();
  stalled.join();
  next.join();
  ASSERT_TRUE(staged && *staged) << (staged ? staged->error().message() : "");
  EXPECT_TRUE(rig.file(update::stagedPath(rig.exe)) == guitest::kNewProgram);
}

}  // namespace
