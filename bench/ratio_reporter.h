#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

// Runs the registered benchmarks with the console reporter and then prints
// "ratio A / B: x" for each pair, comparing real time per iteration
// (./dev bench checks the README's goals against these lines). A benchmark
// that reported an error, or a pair that could not be compared, makes the
// program exit non-zero: a broken benchmark must not look like a figure.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred) {
        errors_.push_back(r.benchmark_name() + ": " + r.error_message);
        continue;
      }
      times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // False when a pair could not be compared.
  bool printRatios(const std::vector<std::pair<std::string, std::string>>& pairs) const {
    bool ok = true;
    for (const auto& [a, b] : pairs) {
      auto ia = times_.find(a);
      auto ib = times_.find(b);
      if (ia == times_.end() || ib == times_.end() || ib->second <= 0) {
        std::fprintf(stderr, "ratio %s / %s: not measured\n", a.c_str(), b.c_str());
        ok = false;
        continue;
      }
      std::printf("ratio %s / %s: %.2f\n", a.c_str(), b.c_str(), ia->second / ib->second);
    }
    return ok;
  }
  const std::vector<std::string>& errors() const { return errors_; }

 private:
  std::map<std::string, double> times_;
  std::vector<std::string> errors_;
};

inline int runWithRatios(int argc, char** argv, const std::vector<std::pair<std::string, std::string>>& pairs) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  const std::size_t ran = benchmark::RunSpecifiedBenchmarks(&reporter);
  const bool compared = reporter.printRatios(pairs);
  benchmark::Shutdown();
  for (const auto& e : reporter.errors()) std::fprintf(stderr, "benchmark failed: %s\n", e.c_str());
  if (ran == 0) std::fprintf(stderr, "no benchmark ran\n");
  return ran == 0 || !reporter.errors().empty() || !compared ? 1 : 0;
}

// BENCHMARK_MAIN with the exit status above.
#define TELVIX_BENCHMARK_MAIN()           \
  int main(int argc, char** argv) {       \
    return runWithRatios(argc, argv, {}); \
  }
