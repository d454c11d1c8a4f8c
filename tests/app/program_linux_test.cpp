#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/fs.h"
#include "base/process.h"
#include "base/text.h"
#include "support/build_dir.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;

namespace {

// Runs the built program as a user would, with a clean environment.
class ProgramTest : public ::testing::Test {
 protected:
  std::string telvix() const { return exe.empty() ? (testsupport::buildDir() / "src/app/telvix").string() : exe; }

  base::RunOutput run(std::vector<std::string> env, std::vector<std::string> args, const std::string& wrapper = {}) {
    std::vector<std::string> argv = {"-i",
                                     "HOME=" + dir.path().string(),
                                     "LOG_FILE=" + (dir / "telvix.log").string(),
                                     "TELVIX_CONNECTIONS_FILE=" + (dir / "connections.json").string(),
                                     "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir / "no-bus").string(),
                                     "PATH=" + (dir / "bin").string() + ":/usr/bin:/bin"};
    argv.insert(argv.end(), env.begin(), env.end());
    if (!wrapper.empty()) {
      for (const auto& w : base::split(wrapper, " ")) argv.push_back(w);
    }
    argv.push_back(telvix());
    argv.insert(argv.end(), args.begin(), args.end());
    return base::runProcess(base::Context::background().withTimeout(60s), "/usr/bin/env", argv);
  }

  // A stand-in nmcli that records its arguments and standard input.
  void installFakeNmcli(const std::string& activeListing) {
    std::filesystem::create_directories(dir / "bin");
    const auto path = dir / "bin" / "nmcli";
    std::ofstream(path) << "#!/bin/sh\n"
                           "echo \"$@\" >> '"
                        << (dir / "nmcli.args").string()
                        << "'\n"
                           "case \"$*\" in *passwd-file*) cat >> '"
                        << (dir / "nmcli.stdin").string()
                        << "';; esac\n"
                           "case \"$*\" in *--active*) printf '"
                        << activeListing
                        << "';; esac\n"
                           "exit 0\n";
    ::chmod(path.c_str(), 0755);
  }

  std::string file(const std::string& name) { return base::readFile(dir / name).value_or(""); }

  testsupport::TempDir dir;
  std::string exe;  // the program run; empty: the built one
};

// Runs the console monitor until a TERM after its banner and first check.
// The ASan build starts slowly on a busy machine, so the budget is generous:
// the cases only read the first lines, and the program ends at the TERM.
constexpr const char* kConsoleRun = "timeout --preserve-status -s TERM 5";

TEST_F(ProgramTest, ReconnectNowConnectsThroughNetworkManagerAndExitsZero) {
  installFakeNmcli("");
  // A store that cannot be opened leaves the program running without one,
  // so the configured password is the one used.
  std::filesystem::create_directories(dir / "connections.json");
  auto res =
      run({"VPN_ENTRY_NAME=Office", "VPN_USERNAME=alice", "VPN_PASSWORD=s3cret-pass"}, {"-reconnect-now", "-cli"});
  EXPECT_FALSE(res.error) << res.output;
  EXPECT_NE(res.output.find("Reconnect result: true\n"), std::string::npos) << res.output;
  EXPECT_NE(res.output.find("connect \"Office\" completed\n"), std::string::npos) << res.output;
  EXPECT_EQ(res.output.find("Telvix (CLI)"), std::string::npos) << "only the reconnect runs";
  EXPECT_NE(file("nmcli.args").find("Office"), std::string::npos);
  EXPECT_EQ(file("nmcli.args").find("s3cret-pass"), std::string::npos) << "never on a command line";
  EXPECT_NE(file("nmcli.stdin").find("s3cret-pass"), std::string::npos);
  EXPECT_NE(file("telvix.log").find("failed to open connection store"), std::string::npos);
  EXPECT_EQ(file("telvix.log").find("s3cret-pass"), std::string::npos) << "never in the log";
}

// A staged update is applied at the next start of the real program: a
// copy of it with "telvix.new" beside it swaps the new file in, keeps
// itself as "telvix.bak" and finishes as the program it started as; the
// start after that runs the new file. With APPLY_UPDATE_ON_EXIT off
// nothing moves.
TEST_F(ProgramTest, StagedUpdateIsAppliedAtTheNextStart) {
  for (const bool apply : {true, false}) {
    SCOPED_TRACE(apply ? "applied" : "APPLY_UPDATE_ON_EXIT=false");
    testsupport::TempDir install;
    const auto installed = install / "telvix";
    std::filesystem::copy_file(testsupport::buildDir() / "src/app/telvix", installed);
    ::chmod(installed.c_str(), 0755);
    const std::string original = base::readFile(installed).value();
    const std::string staged = "#!/bin/sh\necho \"the staged telvix $*\"\n";
    ASSERT_TRUE(base::writeFileAtomic(install / "telvix.new", staged));
    ::chmod((install / "telvix.new").c_str(), 0755);
    exe = installed.string();
    std::vector<std::string> env = {"VPN_ENTRY_NAME=Office", "PATH=/nonexistent"};
    if (!apply) env.push_back("APPLY_UPDATE_ON_EXIT=false");

    auto first = run(env, {"-reconnect-now"});
    EXPECT_FALSE(first.error) << first.output;
    EXPECT_NE(first.output.find("Reconnect result: false\n"), std::string::npos)
        << "the start that swaps goes on as the old program: " << first.output;
    if (apply) {
      EXPECT_EQ(base::readFile(installed).value_or(""), staged);
      EXPECT_TRUE(base::readFile(install / "telvix.bak").value_or("") == original) << "the backup is the old program";
      EXPECT_FALSE(std::filesystem::exists(install / "telvix.new"));
      auto second = run(env, {"-reconnect-now"});
      EXPECT_FALSE(second.error) << second.output;
      EXPECT_EQ(second.output, "the staged telvix -reconnect-now\n");
    } else {
      EXPECT_TRUE(base::readFile(installed).value_or("") == original);
      EXPECT_EQ(base::readFile(install / "telvix.new").value_or(""), staged);
      EXPECT_FALSE(std::filesystem::exists(install / "telvix.bak"));
    }
  }
}

TEST_F(ProgramTest, FailedReconnectStillExitsZero) {
  auto res = run({"VPN_ENTRY_NAME=Office", "PATH=/nonexistent"}, {"--reconnect-now"});
  EXPECT_FALSE(res.error) << res.output;
  EXPECT_NE(res.output.find("Reconnect error: "), std::string::npos) << res.output;
  EXPECT_NE(res.output.find("Reconnect result: false\n"), std::string::npos) << res.output;
}

TEST_F(ProgramTest, ConsoleMonitorRunsUntilTerminatedDespiteBadSettings) {
  installFakeNmcli("Office:vpn:activated\\n");
  auto res = run({"VPN_ENTRY_NAME= office ", "CHECK_INTERVAL_SEC=abc", "LOG_FILE=/proc/telvix/no/such.log",
                  "LOG_LEVEL=loud", "RETRY_MAX=many"},
                 {"-cli"}, kConsoleRun);
  EXPECT_FALSE(res.error) << res.output;
  EXPECT_NE(res.output.find("failed to initialize logger: create log dir: "), std::string::npos) << res.output;
  EXPECT_NE(res.output.find("Monitoring entry: office\nCheck interval: 5s\n"), std::string::npos) << res.output;
  EXPECT_NE(res.output.find("] CONNECTED: connected to office\n"), std::string::npos) << res.output;
  EXPECT_TRUE(res.output.ends_with("Telvix (CLI) shutting down\u2026\n")) << res.output;
}

// Downloads, sounds and log exports load their libraries when first used,
// and the tray application (with Qt) is a module loaded only for the tray
// path: the console monitor never pays for loading them (with all they pull
// in) at start-up. Without the network lock it runs nothing but the status
// query either: the profile's servers are looked up for the lock only. The
// stand-in status command copies the monitor's memory map at each check and
// notes how it was called.
TEST_F(ProgramTest, ConsoleMonitorRunsOnlyTheStatusQueryAndLoadsNoQtDownloadSoundOrArchiveLibrary) {
  std::filesystem::create_directories(dir / "bin");
  const auto nmcli = dir / "bin" / "nmcli";
  std::ofstream(nmcli) << "#!/bin/sh\necho \"$*\" >> '" << (dir / "calls").string() << "'\ncat /proc/$PPID/maps > '"
                       << (dir / "maps").string() << "'\nprintf 'Office:vpn:activated\\n'\n";
  ::chmod(nmcli.c_str(), 0755);
  auto res = run({"VPN_ENTRY_NAME=Office", "CHECK_INTERVAL_SEC=1"}, {"-cli"}, kConsoleRun);
  EXPECT_FALSE(res.error) << res.output;
  ASSERT_NE(res.output.find("] CONNECTED: connected to Office\n"), std::string::npos) << res.output;
  const std::string maps = file("maps");
  ASSERT_NE(maps.find("libc.so"), std::string::npos) << "the stand-in read its parent's map";
  for (const char* lib : {"libcurl", "libpulse", "libsndfile", "libarchive", "libQt6"})
    EXPECT_EQ(maps.find(lib), std::string::npos) << lib;
  std::istringstream calls(file("calls"));
  for (std::string call; std::getline(calls, call);) EXPECT_EQ(call, "-t -f NAME,TYPE,STATE connection show --active");
}

// Lists and the README name OpenVPN and WireGuard profiles by their display
// text; that text finds the stored profile among the imported ones, and a
// name that finds none is watched as configured, never another connection.
TEST_F(ProgramTest, ConsoleMonitorWatchesTheProfileTheEntryNames) {
  std::ofstream(dir / "connections.json") << R"({"v": 1, "connections": [
    {"id": "0123456789abcdef0123456789abcde1", "name": "Office", "type": "l2tp", "managed": false},
    {"id": "0123456789abcdef0123456789abcde2", "name": "home", "type": "openvpn", "managed": false},
    {"id": "0123456789abcdef0123456789abcde3", "name": "wg1", "type": "wireguard", "managed": false}]})";
  struct Case {
    const char* entry;
    const char* monitoring;
    const char* notice;
  } cases[] = {
      {"OpenVPN: home", "Monitoring entry: home\n", nullptr},
      {"Work: two", "Monitoring entry: Work: two\n",
       "No stored connection matches VPN_ENTRY_NAME \"Work: two\"; watching it as configured.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    auto res = run({std::string("VPN_ENTRY_NAME=") + c.entry, "XDG_CONFIG_HOME=" + (dir / "config").string()}, {"-cli"},
                   kConsoleRun);
    EXPECT_FALSE(res.error) << res.output;
    EXPECT_NE(res.output.find(c.monitoring), std::string::npos) << res.output;
    if (c.notice != nullptr) {
      EXPECT_NE(res.output.find(c.notice), std::string::npos) << res.output;
    }
    for (const char* other : {"Office", "wg1"}) EXPECT_EQ(res.output.find(other), std::string::npos) << res.output;
  }
  EXPECT_NE(file("connections.json").find("\"home\""), std::string::npos);
  EXPECT_EQ(file("connections.json").find("OpenVPN"), std::string::npos) << "nothing migrated under a display text";
}

// A refused store says which record and why, on the console and in the log.
TEST_F(ProgramTest, RefusedStoreNamesTheRecordAndItsProblems) {
  std::ofstream(dir / "connections.json") << R"({"v": 1, "connections": [
    {"id": "0123456789abcdef0123456789abcde1", "name": "Broken", "type": "l2tp", "managed": true}]})";
  auto res = run({"VPN_ENTRY_NAME=Office"}, {"-cli"}, kConsoleRun);
  EXPECT_FALSE(res.error) << res.output;
  const std::string want =
      "failed to open connection store: connection store contains an invalid connection: \"Broken\": server: ";
  EXPECT_NE(res.output.find(want), std::string::npos) << res.output;
  const std::string log = file("telvix.log");
  EXPECT_NE(log.find(R"("connection":"Broken")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("field_errors":"server: )"), std::string::npos) << log;
}

// Without a display the tray path (or, in a build without it, its
// absence) is explained and points to -cli.
TEST_F(ProgramTest, TrayPathWithoutADisplayPointsToTheConsole) {
  auto res = run({"TELVIX_CLI=0"}, {"-CLI"});
  ASSERT_TRUE(res.error);
  EXPECT_EQ(res.error->message(), "exit status 2");
  EXPECT_NE(res.output.find("start Telvix with -cli for the console monitor"), std::string::npos) << res.output;
}

}  // namespace
