#include <benchmark/benchmark.h>
#include <gcrypt.h>

#include <string>

#include "ratio_reporter.h"
#include "update/signature.h"
#include "update/test_crypto.h"  // tests/update, on the include path

// Signature verification of a 50 MiB release asset beside a plain SHA-512
// pass over the same bytes: verification costs one streamed SHA-512 plus a
// fixed amount of curve arithmetic.
namespace {

const std::string& asset() {
  static const std::string data = [] {
    std::string d(50u << 20, '\0');
    std::uint32_t x = 2463534242u;
    for (char& c : d) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    return d;
  }();
  return data;
}

void BM_VerifyEd25519_50MiB(benchmark::State& state) {
  const updatetest::Signed s = updatetest::signWith(asset(), updatetest::kSeedHex);
  const auto key = update::parsePublicKey(updatetest::toHex(s.publicKey));
  const auto sig = update::decodeSignature(s.signature);
  for (auto _ : state) {
    bool ok = update::verifyEd25519(*key, asset(), *sig);
    if (!ok) state.SkipWithError("verification failed");
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(asset().size()));
}
BENCHMARK(BM_VerifyEd25519_50MiB)->Unit(benchmark::kMillisecond);

void BM_SHA512_50MiB(benchmark::State& state) {
  unsigned char digest[64];
  for (auto _ : state) {
    gcry_md_hash_buffer(GCRY_MD_SHA512, digest, asset().data(), asset().size());
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(asset().size()));
}
BENCHMARK(BM_SHA512_50MiB)->Unit(benchmark::kMillisecond);

void BM_VerifyEd25519_Empty(benchmark::State& state) {
  const updatetest::Signed s = updatetest::signWith("", updatetest::kSeedHex);
  const auto key = update::parsePublicKey(updatetest::toHex(s.publicKey));
  const auto sig = update::decodeSignature(s.signature);
  for (auto _ : state) benchmark::DoNotOptimize(update::verifyEd25519(*key, "", *sig));
}
BENCHMARK(BM_VerifyEd25519_Empty)->Unit(benchmark::kMicrosecond);

}  // namespace
TELVIX_BENCHMARK_MAIN()
