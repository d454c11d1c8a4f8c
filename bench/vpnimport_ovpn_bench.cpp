// ParseOVPN on a 4 MiB profile compared with merely reading the same text
// line by line: the parser's own cost is the difference.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>

#include "ratio_reporter.h"
#include "vpnimport/ovpn_import.h"

namespace {

// A profile of just under 4 MiB: a realistic head, then many directives
// (kept, dropped and cipher lists) and dropped inline blocks, with the four
// kept inline blocks once.
const std::string& profile() {
  static const std::string text = [] {
    std::string s =
        "client\ndev tun\nproto udp\nremote vpn.example.com 1194\nnobind\npersist-key\npersist-tun\n"
        "<ca>\n-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUCAFEBABE\n-----END CERTIFICATE-----\n</ca>\n"
        "<cert>\n-----BEGIN CERTIFICATE-----\nMIIBtDCCAVqgAwIBAgIUClient\n-----END CERTIFICATE-----\n</cert>\n"
        "<key>\n-----BEGIN PRIVATE KEY-----\nMIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0w\n-----END PRIVATE "
        "KEY-----\n</key>\n"
        "<tls-crypt>\n-----BEGIN OpenVPN Static key V1-----\n6acef03f62675b4b1bbd03e53b187727\n"
        "-----END OpenVPN Static key V1-----\n</tls-crypt>\n";
    const std::string chunk =
        "# server group\n"
        "remote 198.51.100.17 443 tcp-client\n"
        "remote-cert-tls server\n"
        "verb 3\n"
        "data-ciphers AES-256-GCM:AES-128-GCM:CHACHA20-POLY1305\n"
        "route 10.0.0.0 255.0.0.0\n"
        "up /etc/openvpn/update-resolv-conf\n"
        "<connection>\nremote backup.example.com 1194 udp\nexplicit-exit-notify 2\n</connection>\n"
        "; comment line that is skipped\n";
    while (s.size() + chunk.size() <= vpnimport::MaxProfileSize) s += chunk;
    return s;
  }();
  return text;
}

void BM_ParseOVPN4MiB(benchmark::State& state) {
  for (auto _ : state) {
    std::istringstream in(profile());
    auto r = vpnimport::ParseOVPN(in);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(profile().size()));
}
BENCHMARK(BM_ParseOVPN4MiB)->Unit(benchmark::kMillisecond);

std::size_t readLines() {
  std::istringstream in(profile());
  std::string line;
  std::size_t n = 0;
  while (std::getline(in, line)) n += line.size();
  return n;
}

void BM_ReadLines4MiB(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(readLines());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(profile().size()));
}
BENCHMARK(BM_ReadLines4MiB)->Unit(benchmark::kMillisecond);

template <class F>
double bestOf(int runs, F f) {
  double best = 1e300;
  for (int i = 0; i < runs; i++) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    std::chrono::duration<double, std::milli> d = std::chrono::steady_clock::now() - t0;
    best = std::min(best, d.count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (const int status = runWithRatios(argc, argv, {}); status != 0) return status;
  const double parse = bestOf(10, [] {
    std::istringstream in(profile());
    benchmark::DoNotOptimize(vpnimport::ParseOVPN(in));
  });
  const double read = bestOf(10, [] { benchmark::DoNotOptimize(readLines()); });
  std::printf("profile %zu bytes: ParseOVPN %.2f ms, line read %.2f ms, ratio %.2f\n", profile().size(), parse, read,
              parse / read);
  return 0;
}
