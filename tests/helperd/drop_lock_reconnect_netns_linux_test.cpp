// A VPN drop end to end through the real programs, run by the script that
// `./dev demo` runs (tests/demo/drop_lock_reconnect.sh): an OpenVPN or a
// WireGuard server silenced by a drop rule on its side (process and
// interfaces up) and heard again under `telvix -cli`, with the network lock
// for the connections provisioned into a fresh store through the real
// helper, and without it for the user's own tunnel watched by name.
// The script asserts each step itself; this test holds it to its verdict and
// to bounds on the measured times, and prints the timeline. Needs root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <vector>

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
// the script names the secrets it checked, and whether the lock takes part.
struct Flow {
  const char* kind;
  const char* tools;
  const char* secretsChecked;
  bool locked = true;
};

// A silent server is reported within 20 s whatever it pushes, with or
// without persist-tun; the script checks every second.
constexpr double kDetectedWithin = 20.0;

void runFlow(const Flow& flow) {
  ASSERT_TRUE(testsupport::runningAsRoot());
  const auto tools =
      testsupport::sh(std::string("for t in ") + flow.tools +
                      " python3 nft dbus-run-session gnome-keyring-daemon; do command -v $t || exit 1; done");
  ASSERT_FALSE(tools.error) << "a program the flow needs is not installed: " << tools.output;
  const std::filesystem::path build = testsupport::buildDir();
  // The script's own waits end well before this; it is the last guard.
  const auto run = base::runProcess(base::Context::background().withTimeout(std::chrono::seconds(420)), "bash",
                                    {TELVIX_TESTS_DIR "/demo/drop_lock_reconnect.sh", build.string(), flow.kind});
  ASSERT_FALSE(run.error) << run.output;
  const std::string& out = run.output;
  const std::string secrets =
      std::string("secrets: ") + flow.secretsChecked + " in no process's argument list and in no log";
  std::vector<std::string> steps = {"] CONNECTED: ",
                                    "probe to the internet peer 198.51.100.10:8080: reachable",
                                    secrets,
                                    "] DISCONNECTED: ",
                                    "Telvix (CLI) shutting down",
                                    "RESULT: PASS"};
  if (flow.locked) steps.push_back("probe to the internet peer 198.51.100.10:8080: blocked");
  for (const std::string& step : steps) {
    EXPECT_NE(out.find(step), std::string::npos) << "missing: " << step << "\n" << out;
  }
  const auto t = timings(out);
  ASSERT_EQ(t.size(), flow.locked ? 4u : 2u) << out;
  EXPECT_LE(t.at("drop_to_detected"), kDetectedWithin) << out;
  EXPECT_LT(t.at("back_to_reconnected"), 45.0);
  if (flow.locked) {
    EXPECT_LT(out.find("] DISCONNECTED: "), out.find("blocked")) << "the probe is blocked after the drop is seen";
    EXPECT_LT(t.at("drop_to_locked") - t.at("drop_to_detected"), 3.0);
    EXPECT_LT(t.at("back_to_released") - t.at("back_to_reconnected"), 3.0);
  }
  std::cout << "[" << flow.kind << "]" << out.substr(out.find("\nTimeline")) << std::flush;
}

// OpenVPN calls itself connected until the server's pushed ping-restart
// (60 s here) and, with persist-tun, keeps its device up meanwhile: the
// helper hears the server's pings stop (10 s and slack) through OpenVPN's
// management interface.
TEST(DropLockReconnect, OpenVPNWithPersistTun) {
  runFlow({"openvpn", "openvpn openssl", "the client key is"});
}

TEST(DropLockReconnect, OpenVPNWithoutPersistTun) {
  runFlow({"openvpn-nopersist", "openvpn openssl", "the client key is"});
}

// WireGuard has no connection to lose and this tunnel no keep-alive: the
// helper probes a tunnel that received nothing since the last check and
// calls it down when the probe stays unanswered (12 s).
TEST(DropLockReconnect, WireGuardRunByTheHelper) {
  runFlow({"wireguard", "wg wireguard-go", "the private and preshared keys are"});
}

// The user's own wireguard-go tunnel, watched by name without privileges:
// its device's counters and a probe that the server's side answers.
TEST(DropLockReconnect, TheUsersOwnWireGuardTunnel) {
  runFlow({"wireguard-own", "wg wireguard-go", "the private and preshared keys are", false});
}

}  // namespace
