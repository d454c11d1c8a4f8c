/*
 * Runs a whole runtime::Program and checks how its monitor starts, is swapped when settings
 * change, stops and shuts down. The fixture builds a dry-run program over a fake clock, a driver
 * that reports no connection and a helper dialer that always fails. Monitors send their statuses
 * into the fixture's one channel, where next() picks them up, and the dialer's count shows when
 * the program tried to reach the helper.
 */
#include "runtime/program.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "base/fs.h"
#include "helper/dialer.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;

namespace {

class NameDriver final : public monitor::Driver {
 public:
  base::Result<std::vector<netlock::Endpoint>> Endpoints(const base::Context&, const config::Config&,
                                                         const std::string&) override {
    return std::vector<netlock::Endpoint>{};
  }
  monitor::StatusResult Status(const base::Context&, const config::Config&, const std::string& name) override {
    return {false, "not connected to " + name, std::nullopt};
  }
};

// A helper that is not there; counts the attempts to reach it.
class CountingDialer final : public helper::Dialer {
 public:
  base::Result<std::shared_ptr<helper::Conn>> DialContext(const base::Context&) override {
    ++dials;
    return base::fail("helper not running");
  }
  std::atomic<int> dials{0};
};

class ProgramTest : public ::testing::Test {
 protected:
  std::unique_ptr<runtime::Program> open() {
    runtime::Options opts;
    opts.dryRun = true;
    opts.env = [this](const std::string& k) { return env.contains(k) ? env.at(k) : std::string(); };
    // Each program gets its own client around the one shared dialer, so dials add up over all
    // programs a test opens.
    opts.client = std::make_shared<helper::Client>(dialer);
    opts.discover = [] { return std::vector<monitor::ProfileEntry>{}; };
    // The clock is passed by pointer, so a program must be gone before the fixture is; the tests
    // hold it in a local variable, which sees to that.
    opts.monitorOptions = {monitor::WithClock(&clock),
                           monitor::WithDriverFactory([](const monitor::Kind&, const monitor::DriverDeps&) {
                             return std::make_unique<NameDriver>();
                           })};
    return runtime::Program::Open(std::move(opts));
  }
  std::optional<monitor::Status> next() { return ch->receive(base::Context::background().withTimeout(10s)); }

  // Must stay above env: members are initialized in declaration order, and env builds its file
  // paths from this directory.
  testsupport::TempDir dir;
  testsupport::FakeClock clock;
  std::shared_ptr<CountingDialer> dialer = std::make_shared<CountingDialer>();
  std::map<std::string, std::string> env = {{"VPN_ENTRY_NAME", "Office"},
                                            {"ALERT_ONLY", "true"},
                                            {"CHECK_INTERVAL_SEC", "60"},
                                            {"TELVIX_CONNECTIONS_FILE", base::utf8FromPath(dir / "connections.json")},
                                            {"LOG_FILE", base::utf8FromPath(dir / "telvix.log")}};
  std::shared_ptr<monitor::StatusChannel> ch = std::make_shared<monitor::StatusChannel>(8);
};

// New settings reach a running monitor by replacement: the slot's monitor
// is stopped and a new one, built on the new snapshot, runs on the same
// channel. Earlier snapshots stay as they were, and a stopped slot stays
// stopped.
TEST_F(ProgramTest, ReplaceConfigRebuildsTheRunningMonitor) {
  auto program = open();
  const config::Snapshot first = program->Config();
  auto ctx = base::Context::background().withCancel();
  const base::Event firstDone = program->StartMonitoring(ctx, ch);
  auto st = next();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Profile, "Office");
  const auto firstMonitor = program->CurrentMonitor();
  // A second start while one is running hands back the event of the first run instead of starting
  // another.
  EXPECT_TRUE(program->StartMonitoring(ctx, ch).isSameAs(firstDone)) << "one monitor at a time";

  config::Config changed = *first;
  changed.VPNEntryName = "Branch";
  program->ReplaceConfig(config::Share(changed));
  EXPECT_TRUE(firstDone.isSet()) << "the old run has ended";
  EXPECT_NE(program->CurrentMonitor(), firstMonitor);
  EXPECT_TRUE(program->Monitoring());
  // Both runs share the channel, so this reads "Branch" only if the first run left no further
  // "Office" status behind.
  st = next();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Profile, "Branch");
  EXPECT_EQ(first->VPNEntryName, "Office") << "a snapshot once taken never changes";
  EXPECT_EQ(program->Config()->VPNEntryName, "Branch");

  program->StopMonitoring();
  EXPECT_FALSE(program->Monitoring());
  changed.VPNEntryName = "Home";
  program->ReplaceConfig(config::Share(changed));
  EXPECT_FALSE(program->Monitoring()) << "replacing settings starts nothing";
  EXPECT_EQ(program->Config()->VPNEntryName, "Home");
}

// Shutdown releases the lock only when monitoring ran, ends the heartbeat
// with the program, and may be repeated.
TEST_F(ProgramTest, ShutdownReleasesTheLockOnlyAfterMonitoring) {
  {
    auto program = open();
    program->StartHeartbeat(base::Context::background());
    program->Shutdown();
    EXPECT_EQ(dialer->dials, 0) << "no release without monitoring, no heartbeat before its interval";
  }
  auto program = open();
  auto ctx = base::Context::background().withCancel();
  program->StartMonitoring(ctx, ch);
  // Waiting for a status proves that the monitor really ran before the shutdown.
  ASSERT_TRUE(next());
  program->Shutdown();
  program->Shutdown();
  EXPECT_FALSE(program->Monitoring());
  // The release is tried once, although it fails and Shutdown is called twice; the first program
  // added nothing to this count.
  EXPECT_EQ(dialer->dials, 1);
}

}  // namespace
