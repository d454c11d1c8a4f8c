// A lock that is not strict lasts while the program that asked for it keeps
// sending heartbeats: the helper lets go 30 s after the last one, so a
// program that died does not leave the machine cut off. The real console
// program holds the lock through an outage longer than that, beside the
// real helper in a network namespace of the test's own. Needs root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "support/console_beside_helper_linux.h"
#include "support/netns_linux.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

bool waitUntil(const std::function<bool()>& cond, std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

TEST(LockHeartbeat, ConsoleProgramHoldsTheLockThroughAnOutageLongerThanTheGrace) {
  ASSERT_TRUE(testsupport::runningAsRoot());
  const std::string ns = "tvh" + std::to_string(::getpid() % 100000);
  ASSERT_FALSE(testsupport::sh("ip netns add " + ns + " && ip -n " + ns + " link set lo up").error);
  struct Gone {
    std::string ns;
    ~Gone() { (void)testsupport::sh("ip netns del " + ns + " 2>/dev/null; true"); }
  } gone{ns};
  auto locked = [&] {
    return !testsupport::sh("ip netns exec " + ns + " nft list table inet telvix >/dev/null 2>&1").error;
  };

  testsupport::TempDir dir;
  testsupport::ConsoleBesideHelper run(dir.path(), "/run/netns/" + ns);
  ASSERT_EQ(run.setupError(), "");
  ASSERT_TRUE(run.waitForOutput("] CONNECTED: ", 30s)) << run.output() << run.helperLog();
  ASSERT_FALSE(locked());

  run.vpnUp(false);
  ASSERT_TRUE(waitUntil(locked, 20s)) << run.output() << run.helperLog();
  const auto engaged = Clock::now();
  // Looked at every second for 45 s; the helper's grace is 30 s.
  while (Clock::now() - engaged < 45s) {
    ASSERT_TRUE(locked()) << "the lock was released "
                          << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - engaged).count()
                          << " s into the outage:\n"
                          << run.helperLog();
    std::this_thread::sleep_for(1s);
  }
  EXPECT_TRUE(locked());
  EXPECT_EQ(run.helperLog().find("client heartbeats stopped"), std::string::npos) << run.helperLog();

  run.vpnUp(true);
  EXPECT_TRUE(waitUntil([&] { return !locked(); }, 20s)) << "the lock stayed after the VPN came back";
}

}  // namespace
