// A VPN drop end to end through the real programs, run by the script that
// `./dev demo` runs (tests/demo/drop_lock_reconnect.sh): an OpenVPN or a
// WireGuard server stopped and restarted under `telvix -cli` with the
// network lock enabled, the connection provisioned into a fresh store
// through the real helper.
// The script asserts each step itself; this test holds it to its verdict and
// to bounds on the measured times. Needs root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "base/process.h"
#include "support/build_dir.h"
#include "support/netns_linux.h"

using namespace std::chrono_literals;

namespace {

std::map<std::string, double> timings(const std::string& output) {
  std::map<std::string, double> out;
  const auto at = output.find("\nTIMING ");
  if (at == std::string::npos) return out;
  std::istringstream line(output.substr(at + 8, output.find('\n', at + 1) - at - 8));
  for (std::string item; line >> item;) {
    const auto eq = item.find('=');
    if (eq != std::string::npos) out[item.substr(0, eq)] = std::stod(item.substr(eq + 1));
  }
  return out;
}

// What differs between the kinds of VPN: the programs the flow needs, how
// the script names the secrets it checked, and how soon a drop can show.
struct Flow {
  const char* kind;
  const char* tools;
  const char* secretsChecked;
  double detectedWithin;
  std::chrono::seconds guard;
};

void runFlow(const Flow& flow) {
  ASSERT_TRUE(testsupport::runningAsRoot());
  const auto tools =
      testsupport::sh(std::string("for t in ") + flow.tools +
                      " python3 nft dbus-run-session gnome-keyring-daemon; do command -v $t || exit 1; done");
  ASSERT_FALSE(tools.error) << "a program the flow needs is not installed: " << tools.output;
  const std::filesystem::path build = testsupport::buildDir();
  // The script's own waits end well before this; it is the last guard.
  const auto run = base::runProcess(base::Context::background().withTimeout(flow.guard), "bash",
                                    {TELVIX_TESTS_DIR "/demo/drop_lock_reconnect.sh", build.string(), flow.kind});
  ASSERT_FALSE(run.error) << run.output;
  const std::string& out = run.output;
  const std::string secrets =
      std::string("secrets: ") + flow.secretsChecked + " in no process's argument list and in no log";
  for (const std::string& step :
       {std::string("] CONNECTED: "), std::string("probe to the internet peer 198.51.100.10:8080: reachable"), secrets,
        std::string("] DISCONNECTED: "), std::string("probe to the internet peer 198.51.100.10:8080: blocked"),
        std::string("Telvix (CLI) shutting down"), std::string("RESULT: PASS")}) {
    EXPECT_NE(out.find(step), std::string::npos) << "missing: " << step << "\n" << out;
  }
  EXPECT_LT(out.find("] DISCONNECTED: "), out.find("blocked")) << "the probe is blocked after the drop is seen";

  const auto t = timings(out);
  ASSERT_EQ(t.size(), 4u) << out;
  EXPECT_LT(t.at("drop_to_detected"), flow.detectedWithin);
  EXPECT_LT(t.at("drop_to_locked") - t.at("drop_to_detected"), 3.0);
  EXPECT_LT(t.at("back_to_reconnected"), 45.0);
  EXPECT_LT(t.at("back_to_released") - t.at("back_to_reconnected"), 3.0);
  std::cout << out.substr(out.find("\nTimeline")) << std::flush;
}

TEST(DropLockReconnect, DropIsDetectedLockedAndHealedThroughTheHelper) {
  // The server pushes a 3-second ping-restart and telvix checks every
  // second: the drop shows within a few seconds, the lock right after it.
  runFlow({"openvpn", "openvpn openssl", "the client key is", 10.0, 420s});
}

TEST(DropLockReconnect, WireGuardDropIsDetectedLockedAndHealedThroughTheHelper) {
  // A WireGuard peer that vanished leaves the interface up: the drop shows
  // once the session of the latest handshake (at most 120 s before the drop,
  // renewed while the keep-alive flows) is past its 180 s, plus a check.
  // Reconnecting is WireGuard's own handshake retry, every 5 s.
  runFlow({"wireguard", "wg wireguard-go", "the private and preshared keys are", 240.0, 600s});
}

}  // namespace
