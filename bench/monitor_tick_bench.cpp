// One monitor check with an in-memory driver and observer: the driver
// query, the publication on the status channel, the endpoint query and the
// observer report, as the loop does them every check interval.
#include <benchmark/benchmark.h>

#include "monitor/monitor.h"
#include "ratio_reporter.h"
#include "support/fake_clock.h"

namespace {

class MemoryDriver final : public monitor::Driver {
 public:
  base::Result<std::vector<netlock::Endpoint>> Endpoints(const base::Context&, const config::Config&,
                                                         const std::string&) override {
    return std::vector<netlock::Endpoint>{{"vpn.example.com", 443, "tcp"}};
  }
  monitor::StatusResult Status(const base::Context&, const config::Config&, const std::string& name) override {
    return {true, "connected to " + name, std::nullopt};
  }
};

class NullObserver final : public monitor::Observer {
 public:
  void Observe(const base::Context&, const netlock::ProfileState& st) override { benchmark::DoNotOptimize(st); }
};

void BM_MonitorTick(benchmark::State& state) {
  testsupport::FakeClock clock;
  config::Config cfg;
  cfg.VPNEntryName = "Office";
  cfg.CheckInterval = std::chrono::seconds(1);
  auto m = monitor::New(cfg, logging::Logger(),
                        {monitor::WithClock(&clock), monitor::WithObserver(std::make_shared<NullObserver>()),
                         monitor::WithDriverFactory([](const monitor::Kind&, const monitor::DriverDeps&) {
                           return std::make_unique<MemoryDriver>();
                         })});
  auto ch = std::make_shared<monitor::StatusChannel>(8);
  auto ctx = base::Context::background().withCancel();
  auto done = m->StartAsync(ctx, ch);
  (void)ch->receive(ctx);
  for (auto _ : state) {
    clock.waitForTimers(1);
    clock.advance(std::chrono::seconds(1));
    benchmark::DoNotOptimize(ch->receive(ctx));
  }
  ctx.cancel();
  done.waitFor(std::chrono::seconds(10));
}
BENCHMARK(BM_MonitorTick)->UseRealTime();

}  // namespace

TELVIX_BENCHMARK_MAIN()
