// The kernel's link and address notices in a network namespace of the
// test's own. Needs root.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "monitor/events/linux.h"

using namespace std::chrono_literals;

namespace {

bool ip(const std::vector<std::string>& args) {
  return !base::runProcess(base::Context::background().withTimeout(10s), "ip", args).error;
}

// In a child in a fresh network namespace: performs each step and notes
// whether a notice came within a second. One line per step.
std::string noticesInFreshNamespace() {
  if (::unshare(CLONE_NEWNET) != 0) return "error: unshare";
  if (!ip({"link", "add", "vpn0", "type", "veth", "peer", "name", "vpn0p"})) return "error: create vpn0";
  std::mutex mu;
  std::condition_variable cv;
  int notices = 0;
  auto source = monitor::events::NewNetlinkSource();
  auto started = source->Start(
      [&] {
        std::lock_guard lock(mu);
        ++notices;
        cv.notify_all();
      },
      [](const base::Error&) {});
  if (!started) return "error: " + started.error().message();
  struct Step {
    const char* name;
    std::vector<std::string> args;
  } steps[] = {
      {"link up", {"link", "set", "vpn0", "up"}},
      {"address added", {"addr", "add", "192.0.2.1/24", "dev", "vpn0"}},
      {"address removed", {"addr", "del", "192.0.2.1/24", "dev", "vpn0"}},
      {"link down", {"link", "set", "vpn0", "down"}},
      {"link deleted", {"link", "del", "vpn0"}},
  };
  std::string out;
  for (const auto& s : steps) {
    std::this_thread::sleep_for(50ms);
    int before = 0;
    {
      std::lock_guard lock(mu);
      before = notices;
    }
    if (!ip(s.args)) return std::string("error: ") + s.name;
    std::unique_lock lock(mu);
    const bool seen = cv.wait_for(lock, 1s, [&] { return notices > before; });
    out += std::string(s.name) + (seen ? " noticed\n" : " missed\n");
  }
  source->Stop();
  return out;
}

TEST(NetlinkSource, LinkAndAddressChangesAreNoticed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const std::string res = noticesInFreshNamespace();
    (void)!::write(fds[1], res.data(), res.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string res;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) res.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(res,
            "link up noticed\n"
            "address added noticed\n"
            "address removed noticed\n"
            "link down noticed\n"
            "link deleted noticed\n");
}

}  // namespace
