// The PEM reader on 1 MiB uploads (the size limit): files shaped so that a
// reader which rescans for each block's END line would go quadratic, and a
// file of real certificate blocks, each beside merely reading the same text
// line by line.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "certstore/certstore.h"
#include "certstore/pem.h"
#include "ratio_reporter.h"

namespace {

std::string fill(std::string_view unit, std::string_view tail = {}) {
  std::string s;
  while (s.size() + unit.size() + tail.size() <= certstore::MaxCertFileBytes) s += unit;
  return s + std::string(tail);
}

const std::string& beginLines() {
  static const std::string text = fill("-----BEGIN CERTIFICATE-----\n");
  return text;
}

const std::string& beginLinesThenEnd() {
  static const std::string text = fill("-----BEGIN X-----\n", "-----END X-----\n");
  return text;
}

const std::string& certificates() {
  static const std::string text = [] {
    certstore::PemBlock block{"CERTIFICATE", {}, std::string(900, '\x30')};
    return fill(certstore::encodePEM(block));
  }();
  return text;
}

int decodeAll(std::string_view text) {
  int blocks = 0;
  std::string_view rest = text;
  while (auto block = certstore::decodePEM(rest, &rest)) ++blocks;
  return blocks;
}

std::size_t readLines(std::string_view text) {
  std::size_t lines = 0;
  for (std::size_t at = 0; at < text.size(); ++lines) {
    const auto nl = text.find('\n', at);
    at = nl == std::string_view::npos ? text.size() : nl + 1;
  }
  return lines;
}

void run(benchmark::State& state, const std::string& text, bool decode) {
  for (auto _ : state) {
    if (decode) {
      benchmark::DoNotOptimize(decodeAll(text));
    } else {
      benchmark::DoNotOptimize(readLines(text));
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

void BM_DecodeBeginLines1MiB(benchmark::State& state) {
  run(state, beginLines(), true);
}
void BM_DecodeBeginLinesThenEnd1MiB(benchmark::State& state) {
  run(state, beginLinesThenEnd(), true);
}
void BM_DecodeCertificates1MiB(benchmark::State& state) {
  run(state, certificates(), true);
}
void BM_ReadLinesBeginLines1MiB(benchmark::State& state) {
  run(state, beginLines(), false);
}
void BM_ReadLinesCertificates1MiB(benchmark::State& state) {
  run(state, certificates(), false);
}
BENCHMARK(BM_DecodeBeginLines1MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeBeginLinesThenEnd1MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeCertificates1MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadLinesBeginLines1MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadLinesCertificates1MiB)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return runWithRatios(argc, argv,
                       {{"BM_DecodeBeginLines1MiB", "BM_ReadLinesBeginLines1MiB"},
                        {"BM_DecodeCertificates1MiB", "BM_ReadLinesCertificates1MiB"}});
}
