#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "app/args.h"
#include "app/startup.h"
#include "support/fake_clock.h"
#include "support/memory_log.h"

using namespace std::chrono_literals;

namespace {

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
  EXPECT_EQ(app::Run({"-cli", "--help"}, help), 0);
  EXPECT_TRUE(help.str().starts_with("Usage: telvix [switches]\n")) << help.str();
  for (const char* s : {"-cli", "-dry-run", "-reconnect-now", "-check-update", "-update", "VPN_ENTRY_NAME"}) {
    EXPECT_NE(help.str().find(s), std::string::npos) << s;
  }
  std::ostringstream version;
  EXPECT_EQ(app::Run({"--version", "-reconnect-now"}, version), 0);
  EXPECT_EQ(version.str(), "Telvix 1.0.40\n");
}

// A connection store in memory, listed in the store's order (by name).
class MemoryStore final : public connstore::Store {
 public:
  std::vector<vpnconn::Connection> List() const override {
    auto list = conns;
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
    return list;
  }
  std::optional<vpnconn::Connection> Get(std::string_view id) const override {
    for (const auto& c : conns) {
      if (c.ID == id) return c;
    }
    return std::nullopt;
  }
  base::Result<void> Put(const vpnconn::Connection& c) override {
    conns.push_back(c);
    return base::ok();
  }
  base::Result<void> Delete(std::string_view) override { return base::ok(); }
  std::vector<vpnconn::Connection> conns;
};

class MapPrefs final : public app::Preferences {
 public:
  explicit MapPrefs(std::string v) : v_(std::move(v)) {}
  std::string String(const std::string& key) const override { return key == "vpn_connection" ? v_ : ""; }

 private:
  std::string v_;
};

vpnconn::Connection conn(const char* id, const char* name) {
  vpnconn::Connection c;
  c.ID = id;
  c.Name = name;
  c.Type = "l2tp";
  return c;
}

vpnconn::Connection conn(const char* id, const char* name, const char* type) {
  vpnconn::Connection c = conn(id, name);
  c.Type = type;
  return c;
}

TEST(ResolveActiveConnectionTest, PrecedenceAndCaseFolding) {
  MemoryStore store;
  store.conns = {conn("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "Work"), conn("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", "Home"),
                 conn("dddddddddddddddddddddddddddddddd", "vpn1", "openvpn"),
                 conn("eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee", "wg1", "wireguard")};
  struct Case {
    const char* vpnConnection;
    const char* pref;
    const char* entry;
    const char* want;  // nullptr: none chosen
  } cases[] = {
      {"HOME", "", "", "Home"},
      {" nothing ", "", "work", "Work"},
      {"", "", "", "Home"},  // the first listed
      {" nothing ", "", "", "Home"},
      {"", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "home", "Work"},
      {"", "", "  Work ", "Work"},
      // The entry name is matched by name, or by the display text of a
      // connection of the named type; otherwise nothing is chosen rather
      // than some other connection.
      {"", "", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", nullptr},
      {"", "", "OpenVPN: VPN1", "vpn1"},
      {"", "", " wireguard:wg1 ", "wg1"},
      {"", "", "vpn1", "vpn1"},
      {"", "", "WireGuard: vpn1", nullptr},
      {"", "", "OpenVPN: Home", nullptr},
      {"", "", "Elsewhere", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.vpnConnection) + "|" + c.pref + "|" + c.entry);
    config::Config cfg;
    cfg.VPNConnection = c.vpnConnection;
    cfg.VPNEntryName = c.entry;
    MapPrefs prefs(c.pref);
    auto got = app::resolveActiveConnection(cfg, &store, &prefs);
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << got->Name;
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->Name, c.want);
    }
  }
  MemoryStore empty;
  EXPECT_FALSE(app::resolveActiveConnection(config::Config{}, &empty, nullptr));
  EXPECT_FALSE(app::resolveActiveConnection(config::Config{}, nullptr, nullptr));
}

// Whatever differs from what the settings asked for is said on the console
// and in the log.
TEST(ResolveActiveConnectionTest, ReportsEveryFallback) {
  MemoryStore store;
  store.conns = {conn("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "Work"), conn("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", "Home")};
  struct Case {
    const char* vpnConnection;
    const char* entry;
    std::vector<std::string> lines;
  } cases[] = {
      {"", "Work", {}},
      {"", "", {"No connection chosen; watching the first stored connection, \"Home\"."}},
      {"gone",
       "",
       {"No stored connection matches VPN_CONNECTION \"gone\".",
        "No connection chosen; watching the first stored connection, \"Home\"."}},
      {"",
       "OpenVPN: home",
       {"No stored connection matches VPN_ENTRY_NAME \"OpenVPN: home\"; watching it as configured."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.vpnConnection) + "|" + c.entry);
    config::Config cfg;
    cfg.VPNConnection = c.vpnConnection;
    cfg.VPNEntryName = c.entry;
    auto sink = std::make_shared<testsupport::MemoryLog>();
    std::ostringstream out;
    app::reportChoice(app::chooseActiveConnection(cfg, &store, nullptr), cfg, testsupport::memoryLogger(sink), &out);
    std::string want;
    for (const auto& l : c.lines) want += l + "\n";
    EXPECT_EQ(out.str(), want);
    const std::string logged = sink->text();
    EXPECT_EQ(static_cast<std::size_t>(std::count(logged.begin(), logged.end(), '\n')), c.lines.size()) << logged;
  }
}

TEST(StatusLineTest, RepeatsUseTheShortForm) {
  std::optional<bool> prev;
  const base::Time t{1709643845, 0, 3600};
  monitor::Status up{"Office", true, "connected to Office", t};
  monitor::Status down{"Office", false, "not connected to Office", t};
  EXPECT_EQ(app::statusLine(up, prev), "[2024-03-05T14:04:05+01:00] CONNECTED: connected to Office\n");
  EXPECT_EQ(app::statusLine(up, prev), "[2024-03-05T14:04:05+01:00] status: true (connected to Office)\n");
  EXPECT_EQ(app::statusLine(down, prev), "[2024-03-05T14:04:05+01:00] DISCONNECTED: not connected to Office\n");
}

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

class CountingObserver final : public monitor::Observer {
 public:
  void Observe(const base::Context&, const netlock::ProfileState& st) override {
    std::lock_guard lock(mu);
    last = st;
  }
  std::mutex mu;
  netlock::ProfileState last;
};

TEST(RunCLIModeTest, PrintsBannerStatusesAndShutdown) {
  testsupport::FakeClock clock;
  auto store = std::make_shared<MemoryStore>();
  store->conns = {conn("cccccccccccccccccccccccccccccccc", "Stored VPN")};
  auto observer = std::make_shared<CountingObserver>();
  app::MonitorDeps deps;
  deps.store = store;
  deps.observer = observer;
  deps.extra = {monitor::WithClock(&clock),
                monitor::WithDriverFactory(
                    [](const monitor::Kind&, const monitor::DriverDeps&) { return std::make_unique<FixedDriver>(); })};
  config::Config cfg;
  cfg.VPNEntryName = "stored vpn";
  cfg.CheckInterval = 60s;
  cfg.DryRun = true;
  auto ctx = base::Context::background().withCancel();
  std::ostringstream out;
  bool unlocked = false;
  std::thread runner([&] { app::runCLIMode(ctx, logging::Logger(), cfg, deps, out, [&] { unlocked = true; }); });
  ASSERT_TRUE(clock.waitForTimers(1));
  clock.advance(60s);
  ASSERT_TRUE(clock.waitForTimers(1));
  ctx.cancel();
  runner.join();
  EXPECT_TRUE(unlocked);
  EXPECT_TRUE(observer->last.Stopped) << "the final report precedes the release";
  const std::string text = out.str();
  const std::string wantStart =
      "Telvix (CLI) 1.0.40 \u2014 starting\u2026 Press Ctrl+C to exit.\nDry-run: true\nMonitoring entry: Stored VPN\n"
      "Check interval: 1m0s\n";
  EXPECT_EQ(text.substr(0, wantStart.size()), wantStart);
  EXPECT_NE(text.find("] CONNECTED: connected to Stored VPN\n"), std::string::npos);
  EXPECT_NE(text.find("] status: true (connected to Stored VPN)\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("Telvix (CLI) shutting down\u2026\n"));
}

}  // namespace
