// One structured entry with five fields written through to its file, beside
// a bare write of the same bytes to a file.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>

#include "logging/logger.h"
#include "logging/rotating_writer.h"
#include "ratio_reporter.h"

namespace {

std::filesystem::path tempFile(const char* name) { return std::filesystem::temp_directory_path() / name; }

void logEntry(const logging::Logger& log) {
  log.info("reconnect attempt", {logging::String("entry", "Office VPN"), logging::String("user", "alice"),
                                 logging::Int("attempt", 2), logging::String("backoff", "20s"),
                                 logging::Bool("dry_run", false)});
}

void BM_LogEntry(benchmark::State& state) {
  const auto path = tempFile("telvix-bench-log.log");
  std::filesystem::remove(path);
  logging::RotatingWriter::Options opts;
  opts.filename = path;
  opts.maxSizeBytes = std::int64_t(1) << 40;  // no rotation inside the measurement
  auto writer = std::make_shared<logging::RotatingWriter>(opts);
  logging::Logger log(writer, logging::Level::Info);
  for (auto _ : state) logEntry(log);
  writer->close();
  std::filesystem::remove(path);
}
BENCHMARK(BM_LogEntry);

void BM_BareWrite(benchmark::State& state) {
  // The same bytes a log entry produces, written and flushed the same way.
  class Capture final : public logging::Sink {
   public:
    base::Result<void> write(std::string_view l) override {
      line.assign(l);
      return base::ok();
    }
    std::string line;
  };
  auto capture = std::make_shared<Capture>();
  logEntry(logging::Logger(capture, logging::Level::Info));
  const auto path = tempFile("telvix-bench-bare.log");
  std::FILE* f = std::fopen(path.c_str(), "ab");
  for (auto _ : state) {
    std::fwrite(capture->line.data(), 1, capture->line.size(), f);
    std::fflush(f);
  }
  std::fclose(f);
  std::filesystem::remove(path);
}
BENCHMARK(BM_BareWrite);

}  // namespace

int main(int argc, char** argv) { return runWithRatios(argc, argv, {{"BM_LogEntry", "BM_BareWrite"}}); }
