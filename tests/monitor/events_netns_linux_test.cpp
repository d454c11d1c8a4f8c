// The kernel's link and address notices in a network namespace of the
// test's own. Needs root.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "monitor/events/linux.h"
#include "monitor/events/source.h"
#include "support/netns_linux.h"

using namespace std::chrono_literals;

namespace {

bool ip(const std::vector<std::string>& args) {
  return !base::runProcess(base::Context::background().withTimeout(10s), "ip", args).error;
}

// Counts a source's notices and waits for them.
class Notices {
 public:
  std::function<void()> callback() {
    return [this] {
      std::lock_guard lock(mu_);
      ++count_;
      cv_.notify_all();
    };
  }
  int count() {
    std::lock_guard lock(mu_);
    return count_;
  }
  // Whether a notice beyond `before` came within `limit`.
  bool after(int before, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return count_ > before; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// In a child in a fresh network namespace: performs each step and notes
// whether a notice came within a second. One line per step.
std::string noticesInFreshNamespace() {
  if (!ip({"link", "add", "vpn0", "type", "veth", "peer", "name", "vpn0p"})) return "error: create vpn0";
  Notices notices;
  auto source = monitor::events::NewNetlinkSource();
  auto started = source->Start(notices.callback(), [](const base::Error&) {});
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
    const int before = notices.count();
    if (!ip(s.args)) return std::string("error: ") + s.name;
    out += std::string(s.name) + (notices.after(before, 1s) ? " noticed\n" : " missed\n");
  }
  source->Stop();
  return out;
}

TEST(NetlinkSource, LinkAndAddressChangesAreNoticed) {
  ASSERT_TRUE(testsupport::runningAsRoot());
  EXPECT_EQ(testsupport::inFreshNamespaces(noticesInFreshNamespace),
            "link up noticed\n"
            "address added noticed\n"
            "address removed noticed\n"
            "link down noticed\n"
            "link deleted noticed\n");
}

// The platform's source as the monitor uses it: a change is noticed while
// it runs, and once Stop has returned nothing more arrives, though a
// witness source still running sees the next change.
std::string platformSourceInFreshNamespace() {
  if (!ip({"link", "add", "vpn0", "type", "veth", "peer", "name", "vpn0p"})) return "error: create vpn0";
  Notices platform, witness;
  auto source = monitor::events::NewPlatformSource();
  auto started = source->Start(platform.callback(), [](const base::Error&) {});
  if (!started) return "error: " + started.error().message();
  auto watching = monitor::events::NewNetlinkSource();
  if (!watching->Start(witness.callback(), [](const base::Error&) {})) return "error: witness";
  std::string out;
  int before = platform.count();
  if (!ip({"link", "set", "vpn0", "up"})) return "error: link up";
  out += platform.after(before, 1s) ? "running: noticed\n" : "running: missed\n";

  source->Stop();
  before = platform.count();
  const int witnessed = witness.count();
  if (!ip({"link", "set", "vpn0", "down"})) return "error: link down";
  if (!witness.after(witnessed, 1s)) return "error: the witness missed the change";
  // The stopped source had as long as the witness and then some.
  out += platform.after(before, 200ms) ? "stopped: noticed\n" : "stopped: silent\n";
  watching->Stop();
  return out;
}

TEST(PlatformEventSource, NoticesWhileRunningAndNothingAfterStop) {
  ASSERT_TRUE(testsupport::runningAsRoot());
  EXPECT_EQ(testsupport::inFreshNamespaces(platformSourceInFreshNamespace),
            "running: noticed\n"
            "stopped: silent\n");
}

}  // namespace
