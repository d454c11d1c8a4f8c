/*
 * Checks switch parsing, the help and version output, the status line format and one whole console
 * run inside the test process. That run gets an in-memory store, a fixed driver, a dialer that
 * fails and a fake clock through runtime::Options. It works on a second thread while the test
 * thread advances the clock, cancels, joins and shuts down, and only then reads the output and the
 * log.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <sstream>
#include <thread>

#include "app/args.h"
#include "app/startup.h"
#include "base/fs.h"
#include "helper/dialer.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;

namespace {

// Switches take one or two dashes and must match exactly: "-CLI", "cli", "---cli" and "-cli=1" are
// all ignored. Console mode comes from either the switch or the variable's value, where "  YES "
// counts despite its case and spaces.
TEST(ArgsTest, SwitchesAndConsoleMode) {
  struct Case {
    std::vector<std::string> args;
    const char* telvixCLI;
    bool console;
    bool reconnect;
    bool dryRun;
  } cases[] = {
      {{}, "", false, false, false},
      {{}, "  YES ", true, false, false},
      {{}, "0", false, false, false},
      {{"-CLI", "cli", "---cli", "-cli=1"}, "", false, false, false},
      {{"--cli", "-dry-run"}, "", true, false, true},
      {{"-reconnect-now", "-cli"}, "", true, true, false},
      {{"--reconnect-now"}, "no", false, true, false},
  };
  for (const auto& c : cases) {
    const app::Flags f = app::scanArgs(c.args);
    // front() on an empty vector is undefined, so rows without arguments get a fixed label.
    SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args.front());
    EXPECT_EQ(app::consoleMode(f, c.telvixCLI), c.console);
    EXPECT_EQ(f.reconnectNow, c.reconnect);
    EXPECT_EQ(f.dryRun, c.dryRun);
  }
  const app::Flags upd = app::scanArgs({"-check-update", "--update"});
  EXPECT_TRUE(upd.checkUpdate);
  EXPECT_TRUE(upd.update);
  EXPECT_FALSE(upd.help || upd.version);
  for (const char* a : {"-h", "--h", "-help", "--help"}) EXPECT_TRUE(app::scanArgs({a}).help) << a;
  for (const char* a : {"-version", "--version"}) EXPECT_TRUE(app::scanArgs({a}).version) << a;
  EXPECT_FALSE(app::scanArgs({"-H", "help", "-v"}).help);
}

TEST(RunTest, HelpAndVersionPrintAndExitZero) {
  std::ostringstream help;
  // Help wins over -cli even when it comes second, so no monitor starts.
  EXPECT_EQ(app::Run({"-cli", "--help"}, help), 0);
  EXPECT_TRUE(help.str().starts_with("Usage: telvix [switches]\n")) << help.str();
  for (const char* s : {"-cli", "-dry-run", "-reconnect-now", "-check-update", "-update", "VPN_ENTRY_NAME"}) {
    EXPECT_NE(help.str().find(s), std::string::npos) << s;
  }
  std::ostringstream version;
  EXPECT_EQ(app::Run({"--version", "-reconnect-now"}, version), 0);
  // The version is spelled out here and again in the banner expected by RunCLIModeTest, so a
  // version change touches both.
  EXPECT_EQ(version.str(), "Telvix 1.0.40\n");
}

TEST(StatusLineTest, RepeatsUseTheShortForm) {
  // The caller keeps the last reported state here and statusLine updates it. Unset gives the long
  // form, an unchanged state the short form, and a change from true to false the long form again.
  std::optional<bool> prev;
  // 1709643845 is 13:04:05 UTC on 5 March 2024; the offset of 3600 seconds makes it 14:04:05+01:00
  // in the expected lines.
  const base::Time t{1709643845, 0, 3600};
  monitor::Status up{"Office", true, "connected to Office", t};
  monitor::Status down{"Office", false, "not connected to Office", t};
  EXPECT_EQ(app::statusLine(up, prev), "[2024-03-05T14:04:05+01:00] CONNECTED: connected to Office\n");
  EXPECT_EQ(app::statusLine(up, prev), "[2024-03-05T14:04:05+01:00] status: true (connected to Office)\n");
  EXPECT_EQ(app::statusLine(down, prev), "[2024-03-05T14:04:05+01:00] DISCONNECTED: not connected to Office\n");
}

// A store in memory holding the connections the test puts there.
class MemoryStore final : public connstore::Store {
 public:
  std::vector<vpnconn::Connection> List() const override { return conns; }
  std::optional<vpnconn::Connection> Get(std::string_view id) const override {
    for (const auto& c : conns) {
      if (c.ID == id) return c;
    }
    return std::nullopt;
  }
  // Appends without looking for an entry with the same ID; Get returns the first match.
  base::Result<void> Put(const vpnconn::Connection& c) override {
    conns.push_back(c);
    return base::ok();
  }
  base::Result<void> Delete(std::string_view) override { return base::ok(); }
  std::vector<vpnconn::Connection> conns;
};

vpnconn::Connection conn(const char* id, const char* name) {
  vpnconn::Connection c;
  c.ID = id;
  c.Name = name;
  c.Type = "l2tp";
  return c;
}

// Reports the same connected state at each check, so the second status line of a run must take the
// short form.
class FixedDriver final : public monitor::Driver {
 public:
  base::Result<std::vector<netlock::Endpoint>> Endpoints(const base::Context&, const config::Config&,
                                                         const std::string&) override {
    return std::vector<netlock::Endpoint>{};
  }
  monitor::StatusResult Status(const base::Context&, const config::Config&, const std::string& name) override {
    return {true, "connected to " + name, std::nullopt};
  }
};

// A helper that is not there; counts the attempts to reach it.
class CountingDialer final : public helper::Dialer {
 public:
  base::Result<std::shared_ptr<helper::Conn>> DialContext(const base::Context&) override {
    ++dials;
    return base::fail("helper not running");
  }
  // Atomic because a dial may come from another thread than the one reading the count.
  std::atomic<int> dials{0};
};

// The console path through the root: banner, one line per status, the
// shutdown line; the run's final report precedes the release of the lock,
// which the root sends once monitoring has run.
TEST(RunCLIModeTest, PrintsBannerStatusesAndShutdown) {
  testsupport::TempDir dir;
  // Declared before the program, which is handed a pointer to it, so the clock is destroyed later.
  testsupport::FakeClock clock;
  auto store = std::make_shared<MemoryStore>();
  store->conns = {conn("cccccccccccccccccccccccccccccccc", "Stored VPN")};
  auto dialer = std::make_shared<CountingDialer>();
  // The entry is in lower case while the stored name is "Stored VPN"; the banner must show the
  // stored spelling. The 60 seconds appear there as 1m0s and match the clock advance below.
  const std::map<std::string, std::string> env = {{"VPN_ENTRY_NAME", "stored vpn"},
                                                  {"CHECK_INTERVAL_SEC", "60"},
                                                  {"LOG_FILE", base::utf8FromPath(dir / "telvix.log")},
                                                  {"LOG_LEVEL", "debug"}};
  runtime::Options opts;
  opts.dryRun = true;
  // Unset names give an empty string, so the real environment does not leak into these lookups.
  // The lambda refers to env, which must outlive the program's use of it.
  opts.env = [&](const std::string& k) { return env.contains(k) ? env.at(k) : std::string(); };
  opts.store = store;
  opts.client = std::make_shared<helper::Client>(dialer);
  // An empty list keeps the VPN profiles of the machine running the test out of the result.
  opts.discover = [] { return std::vector<monitor::ProfileEntry>{}; };
  opts.monitorOptions = {monitor::WithClock(&clock),
                         monitor::WithDriverFactory([](const monitor::Kind&, const monitor::DriverDeps&) {
                           return std::make_unique<FixedDriver>();
                         })};
  auto program = runtime::Program::Open(std::move(opts));
  auto ctx = base::Context::background().withCancel();
  std::ostringstream out;
  // runCLIMode blocks until its context is cancelled, so it needs its own thread.
  std::thread runner([&] { app::runCLIMode(ctx, *program, out); });
  // Advancing before the run has a timer on the fake clock could move time past without firing
  // anything.
  ASSERT_TRUE(clock.waitForTimers(1));
  clock.advance(60s);
  ASSERT_TRUE(clock.waitForTimers(1));
  ctx.cancel();
  runner.join();
  EXPECT_FALSE(program->Monitoring());
  EXPECT_EQ(dialer->dials, 0) << "nothing released before shutdown";
  program->Shutdown();
  EXPECT_EQ(dialer->dials, 1) << "one release at shutdown";
  const std::string text = out.str();
  const std::string wantStart =
      "Telvix (CLI) 1.0.40 \u2014 starting\u2026 Press Ctrl+C to exit.\nDry-run: true\nMonitoring entry: Stored VPN\n"
      "Check interval: 1m0s\n";
  EXPECT_EQ(text.substr(0, wantStart.size()), wantStart);
  EXPECT_NE(text.find("] CONNECTED: connected to Stored VPN\n"), std::string::npos);
  EXPECT_NE(text.find("] status: true (connected to Stored VPN)\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("Telvix (CLI) shutting down\u2026\n"));
  // An unreadable log becomes an empty string, which the assertions below then report as missing
  // messages.
  const std::string log = base::readFile(dir / "telvix.log").value_or("");
  const auto stopped = log.find("monitor context canceled");
  // The dialer refuses each attempt, so the release shows up in the log as this failure, and its
  // position marks when it was tried.
  const auto released = log.find("failed to release network lock on UnlockNow");
  // Both messages must be found before their positions are compared: npos is the largest value, so
  // a missing release would otherwise pass as coming later.
  ASSERT_NE(stopped, std::string::npos) << log;
  ASSERT_NE(released, std::string::npos) << log;
  EXPECT_LT(stopped, released) << "the run ends before the release";
}

}  // namespace
