// A 62 KiB secret written and read back through the chunking, over the
// in-memory keyring, with the keyring operations each round trip costs.
#include <benchmark/benchmark.h>

#include "ratio_reporter.h"
#include "secret/secret.h"
#include "support/fake_kv.h"

namespace {

const secret::Ref kRef{"0123456789abcdef0123456789abcdef", "ovpn_client_key"};

std::string pemLike(std::size_t n) {
  std::string s;
  s.reserve(n);
  while (s.size() < n) s += "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7VJTUt9Us8cKj\n";
  s.resize(n);
  return s;
}

void BM_SecretSetGet62KiB(benchmark::State& state) {
  auto kv = std::make_shared<testsupport::MemoryKv>();
  secret::KeyringStore store(kv);
  const std::string value = pemLike(62 * 1024);
  if (!store.Set(kRef, value)) state.SkipWithError("set failed");
  kv->resetCounts();
  std::int64_t rounds = 0;
  for (auto _ : state) {
    if (!store.Set(kRef, value)) state.SkipWithError("set failed");
    auto back = store.Get(kRef);
    if (!back || back->size() != value.size()) state.SkipWithError("get failed");
    benchmark::DoNotOptimize(back);
    ++rounds;
  }
  const double n = static_cast<double>(rounds);
  state.counters["kv_sets"] = kv->sets() / n;
  state.counters["kv_gets"] = kv->gets() / n;
  state.counters["kv_deletes"] = kv->removes() / n;
  state.SetBytesProcessed(static_cast<std::int64_t>(value.size()) * 2 * rounds);
}
BENCHMARK(BM_SecretSetGet62KiB);

void BM_SecretGet62KiB(benchmark::State& state) {
  auto kv = std::make_shared<testsupport::MemoryKv>();
  secret::KeyringStore store(kv);
  if (!store.Set(kRef, pemLike(62 * 1024))) state.SkipWithError("set failed");
  kv->resetCounts();
  std::int64_t rounds = 0;
  for (auto _ : state) {
    auto back = store.Get(kRef);
    benchmark::DoNotOptimize(back);
    ++rounds;
  }
  state.counters["kv_gets"] = kv->gets() / static_cast<double>(rounds);
}
BENCHMARK(BM_SecretGet62KiB);

}  // namespace

TELVIX_BENCHMARK_MAIN()
