// ParseAllow of a full allow list (256 lines of mixed forms).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "netlock/allow_list.h"
#include "ratio_reporter.h"

namespace {

std::vector<std::string> lines256() {
  std::vector<std::string> lines;
  for (int i = 0; lines.size() < 256; i++) {
    switch (i % 6) {
      case 0: lines.push_back("10." + std::to_string(i % 256) + ".0.0/16/udp"); break;
      case 1: lines.push_back("host" + std::to_string(i) + ".example.com:443/TCP  # office"); break;
      case 2: lines.push_back("[2001:db8::" + std::to_string(i) + "]:51820/udp"); break;
      case 3: lines.push_back("192.0.2." + std::to_string(i % 256)); break;
      case 4: lines.push_back("fd00:" + std::to_string(i) + "::/64 // lab"); break;
      default: lines.push_back("svc_" + std::to_string(i) + ".in-ner.example:" + std::to_string(1 + i)); break;
    }
  }
  return lines;
}

void BM_ParseAllow256(benchmark::State& state) {
  const auto lines = lines256();
  for (auto _ : state) {
    auto r = netlock::ParseAllow(lines);
    if (!r || r->size() != 256) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 256);
}
BENCHMARK(BM_ParseAllow256)->Unit(benchmark::kMicrosecond);

}  // namespace

TELVIX_BENCHMARK_MAIN()
