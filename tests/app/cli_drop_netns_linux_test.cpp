// The console monitor against a real kernel: a network namespace of the
// test's own holds the interface that stands for the VPN, and a stand-in
// helper answers on the helper's socket path (bind-mounted in a private
// mount namespace). Needs root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "support/build_dir.h"
#include "support/fake_helper_server.h"
#include "support/netns_linux.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

std::string telvixPath() {
  const auto exe = testsupport::buildDir() / "src/app/telvix";
  return std::filesystem::exists(exe) ? exe.string() : std::string();
}

bool ip(const std::vector<std::string>& args) {
  auto r = base::runProcess(base::Context::background().withTimeout(10s), "ip", args);
  return !r.error;
}

// telvix -cli with its standard output on a pipe, read line by line.
class Console {
 public:
  Console(const std::string& exe, const std::vector<std::string>& env) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv{const_cast<char*>(exe.c_str()), const_cast<char*>("-cli"), nullptr};
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    fd_ = fds[0];
  }
  ~Console() {
    if (pid_ > 0) {
      ::kill(pid_, SIGINT);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }

  // The first line holding `text`, with the time it was read; none when
  // `limit` passes first.
  std::optional<Clock::time_point> waitFor(const std::string& text, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      for (std::size_t nl; (nl = buf_.find('\n')) != std::string::npos;) {
        const std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (line.find(text) != std::string::npos) return Clock::now();
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buf_;
};

struct Scenario {
  bool events;
  int intervalSec;
};

// Runs in a child in fresh network and mount namespaces. Answers
// "drop=MS lock=MS", both from the deletion (lock "none" when no lock
// request came), or "error: ...". The lock is timed from the deletion, not
// from the line: it may reach the helper before the line is printed.
std::string dropInNamespace(const Scenario& sc) {
  const std::string exe = telvixPath();
  if (exe.empty()) return "error: telvix is not built";
  // A /run of its own: the helper's socket path is free for the stand-in,
  // and there is no system bus, as on a machine without NetworkManager.
  if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) return "error: mount /run";
  if (::mkdir("/run/telvix", 0755) != 0) return "error: mkdir /run/telvix";
  if (!ip({"link", "set", "lo", "up"})) return "error: lo up";

  std::atomic<std::int64_t> lockAt{0};
  testsupport::FakeHelperServer helper([&](const std::string& req) {
    if (req.find(R"("op":"lock")") != std::string::npos && lockAt.load() == 0) {
      lockAt = Clock::now().time_since_epoch().count();
    }
    return testsupport::FakeHelperServer::line(R"({"v":1,"ok":true})");
  });
  { std::ofstream("/run/telvix/helper.sock"); }
  if (::mount(helper.endpoint().c_str(), "/run/telvix/helper.sock", nullptr, MS_BIND, nullptr) != 0) {
    return "error: bind the helper socket";
  }

  // The status stand-in reads the kernel's own list of this namespace's
  // interfaces: the VPN is up while vpn0 exists.
  testsupport::TempDir dir;
  std::filesystem::create_directories(dir / "bin");
  std::ofstream(dir / "bin" / "nmcli") << "#!/bin/sh\n"
                                          "case \"$*\" in *--active*)\n"
                                          "  grep -q '^ *vpn0:' /proc/net/dev && printf 'Office:vpn:activated\\n';;\n"
                                          "esac\n"
                                          "exit 0\n";
  ::chmod((dir / "bin" / "nmcli").c_str(), 0755);
  if (!ip({"link", "add", "vpn0", "type", "veth", "peer", "name", "vpn0p"}) || !ip({"link", "set", "vpn0", "up"})) {
    return "error: create vpn0";
  }

  std::vector<std::string> env = {"HOME=" + dir.path().string(),
                                  "PATH=" + (dir / "bin").string() + ":/usr/sbin:/usr/bin:/sbin:/bin",
                                  "LOG_FILE=" + (dir / "telvix.log").string(),
                                  "TELVIX_CONNECTIONS_FILE=" + (dir / "connections.json").string(),
                                  "VPN_ENTRY_NAME=Office",
                                  "ALERT_ONLY=true",
                                  "NETLOCK_ENABLED=true",
                                  "CHECK_INTERVAL_SEC=" + std::to_string(sc.intervalSec)};
  if (!sc.events) env.push_back("TELVIX_NETWORK_EVENTS=off");
  Console console(exe, env);
  // The kernel's notices are watched from before the first check, and the
  // loop takes the next check only after the first one's report reached
  // the lock controller: from this line on, a drop is the next thing seen.
  if (!console.waitFor("] CONNECTED", 30s)) return "error: never connected";

  const auto dropped = Clock::now();
  if (!ip({"link", "del", "vpn0"})) return "error: delete vpn0";
  const auto seen = console.waitFor("] DISCONNECTED", std::chrono::seconds(sc.intervalSec + 5));
  if (!seen) return "error: the drop was never reported";
  const auto deadline = Clock::now() + 5s;
  while (lockAt.load() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::ostringstream out;
  out << "drop=" << ms(*seen - dropped) << " lock=";
  if (lockAt.load() == 0) {
    out << "none";
  } else {
    out << ms(Clock::time_point(Clock::duration(lockAt.load())) - dropped);
  }
  return out.str();
}

// The scenario in a forked child, so the namespaces end with it.
std::string runScenario(const Scenario& sc) {
  return testsupport::inFreshNamespaces([&] { return dropInNamespace(sc); }, {.mounts = true});
}

struct Figures {
  long drop = -1;
  long lock = -1;
};

Figures parse(const std::string& res) {
  Figures f;
  std::sscanf(res.c_str(), "drop=%ld lock=%ld", &f.drop, &f.lock);
  return f;
}

class CliDropTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(testsupport::runningAsRoot()); }
};

TEST_F(CliDropTest, DeletedTunnelIsReportedAndLockedWithinASecondEach) {
  const std::string res = runScenario({true, 30});
  RecordProperty("figures", res);
  std::printf("notices on, 30 s interval: %s ms\n", res.c_str());
  ASSERT_EQ(res.rfind("error", 0), std::string::npos) << res;
  const Figures f = parse(res);
  EXPECT_GE(f.drop, 0) << res;
  EXPECT_LE(f.drop, 1000) << "with a 30 s interval, only the kernel's notice explains this: " << res;
  EXPECT_GE(f.lock, 0) << "the lock request reached the helper: " << res;
  EXPECT_LE(f.lock, 1000) << res;
}

TEST_F(CliDropTest, WithoutNoticesTheDropWaitsForTheTicker) {
  // The drop comes right after the first check; the next tick is 4 s
  // after it.
  const std::string res = runScenario({false, 4});
  RecordProperty("figures", res);
  std::printf("notices off, 4 s interval: %s ms\n", res.c_str());
  ASSERT_EQ(res.rfind("error", 0), std::string::npos) << res;
  const Figures f = parse(res);
  EXPECT_GE(f.drop, 2500) << res;
  EXPECT_LE(f.drop, 5000) << res;
  EXPECT_GE(f.lock, 0) << res;
}

}  // namespace
