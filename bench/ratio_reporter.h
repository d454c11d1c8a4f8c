#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

// Runs the registered benchmarks with the console reporter and then prints
// "ratio A / B: x" for each pair, comparing real time per iteration.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void printRatios(const std::vector<std::pair<std::string, std::string>>& pairs) const {
    for (const auto& [a, b] : pairs) {
      auto ia = times_.find(a);
      auto ib = times_.find(b);
      if (ia == times_.end() || ib == times_.end() || ib->second <= 0) continue;
      std::printf("ratio %s / %s: %.2f\n", a.c_str(), b.c_str(), ia->second / ib->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

inline int runWithRatios(int argc, char** argv, const std::vector<std::pair<std::string, std::string>>& pairs) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios(pairs);
  benchmark::Shutdown();
  return 0;
}
