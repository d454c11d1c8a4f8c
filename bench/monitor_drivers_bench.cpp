// One status check per kind against stand-in commands and folders, beside
// the cost of starting the stand-in command alone: a polling watchdog that
// asks an OS tool cannot be cheaper than that tool's start-up.
//
// Stand-ins for nmcli and systemctl are small shell scripts put first on
// PATH; OpenVPN profiles live in a temporary configuration folder.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/process.h"
#include "config/config.h"
#include "monitor/driver.h"
#include "monitor/systemd_services.h"
#include "monitor/tunnel_status.h"
#include "monitor/tunnel_watch.h"
#include "ratio_reporter.h"
#include "support/temp_dir.h"

namespace {

struct StandIns {
  StandIns() {
    const auto bin = dir.path() / "bin";
    std::filesystem::create_directories(bin);
    script(bin / "systemctl", "#!/bin/sh\nprintf 'LoadState=loaded\\nActiveState=active\\n'\n");
    script(bin / "nmcli", "#!/bin/sh\nprintf 'Wired:802-3-ethernet:activated\\nOffice:vpn:activated\\n'\n");
    const std::string path = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
    ::setenv("PATH", path.c_str(), 1);
    std::filesystem::create_directories(dir.path() / "config" / "openvpn");
    std::filesystem::create_directories(dir.path() / "service");
    std::ofstream(dir.path() / "config" / "openvpn" / "y.ovpn") << "client\nremote vpn.example.com 1194\n";
    std::ofstream(dir.path() / "service" / "s.conf") << "client\nremote vpn.example.com 1194\n";
    ::setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
  }
  static void script(const std::filesystem::path& p, const char* text) {
    std::ofstream(p) << text;
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  }
  testsupport::TempDir dir;
};

StandIns& standIns() {
  static StandIns s;
  return s;
}

void BM_StandInCommandAlone(benchmark::State& state) {
  standIns();
  const auto ctx = base::Context::background();
  for (auto _ : state) {
    auto out = base::runProcess(ctx, "systemctl", {"show", "--property=LoadState,ActiveState", "--", "x.service"});
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_StandInCommandAlone)->Unit(benchmark::kMicrosecond);

void BM_RasStatus(benchmark::State& state) {
  standIns();
  const config::Config cfg{};
  const auto ctx = base::Context::background();
  for (auto _ : state) {
    auto r = monitor::platformStatus(ctx, "Office", cfg);
    if (!r.connected) state.SkipWithError("ras: not connected");
  }
}
BENCHMARK(BM_RasStatus)->Unit(benchmark::kMicrosecond);

// One systemctl and the interface list; the tunnel is named after the one
// interface that is up on every machine.
void BM_WireGuardStatus(benchmark::State& state) {
  standIns();
  const auto ctx = base::Context::background();
  for (auto _ : state) {
    auto r = monitor::platformTunnelStatus(ctx, "wireguard", "lo", {});
    if (!r.connected) state.SkipWithError("wireguard: not connected");
  }
}
BENCHMARK(BM_WireGuardStatus)->Unit(benchmark::kMicrosecond);

// The same with the data path followed, as for a user's own tunnel: the
// device's counters at every check and, when no probe is out, the routing
// tables read to aim one ("lo" routes nothing, so none is sent).
void BM_WireGuardStatusWithDataPath(benchmark::State& state) {
  standIns();
  const auto ctx = base::Context::background();
  monitor::DriverDeps deps;
  deps.watch = std::make_shared<monitor::TunnelWatch>();
  for (auto _ : state) {
    auto r = monitor::platformTunnelStatus(ctx, "wireguard", "lo", deps);
    if (!r.connected) state.SkipWithError("wireguard: not connected");
  }
}
BENCHMARK(BM_WireGuardStatusWithDataPath)->Unit(benchmark::kMicrosecond);

// A profile in the user's folder: a file lookup and the adapter list, no
// command at all.
void BM_OpenVPNStatusUserFolder(benchmark::State& state) {
  standIns();
  const auto ctx = base::Context::background();
  for (auto _ : state) {
    auto r = monitor::platformTunnelStatus(ctx, "openvpn", "y", {});
    if (r.err) state.SkipWithError("openvpn: error");
  }
}
BENCHMARK(BM_OpenVPNStatusUserFolder)->Unit(benchmark::kMicrosecond);

// A profile in the service folder: lookup, one systemctl, adapter list.
void BM_OpenVPNStatusServiceFolder(benchmark::State& state) {
  auto& s = standIns();
  monitor::SystemView view = monitor::NewPlatformSystemView();
  view.services = monitor::newSystemdServiceManager(base::execRunner());
  view.openVPNDirs.insert(view.openVPNDirs.begin(),
                          {(s.dir.path() / "service").string(), ".conf", "openvpn-client@.service"});
  const auto ctx = base::Context::background();
  for (auto _ : state) {
    auto r = monitor::tunnelStatus(ctx, view, "openvpn", "s");
    if (r.err) state.SkipWithError("openvpn: error");
  }
}
BENCHMARK(BM_OpenVPNStatusServiceFolder)->Unit(benchmark::kMicrosecond);

}  // namespace

TELVIX_BENCHMARK_MAIN()
