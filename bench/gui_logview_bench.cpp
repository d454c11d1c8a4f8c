// The log viewer's reload of a full-size (10 MiB) log, beside reading the
// same file line by line; and the reload as the dialog does it, with the
// content area refilled (offscreen).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <filesystem>
#include <fstream>

#include "gui/logs/log_reload.h"
#include "gui/logs/log_viewer.h"
#include "logging/logger.h"
#include "ratio_reporter.h"

namespace {

namespace fs = std::filesystem;

// Entries as the logger writes them, levels and messages mixed as in a
// day of monitoring, until the file reaches the default maximum size.
const fs::path& fullLog() {
  static const fs::path path = [] {
    const fs::path p = fs::temp_directory_path() / "telvix-bench-viewer.log";
    class Capture final : public logging::Sink {
     public:
      base::Result<void> write(std::string_view l) override {
        text.append(l);
        return base::ok();
      }
      std::string text;
    };
    auto capture = std::make_shared<Capture>();
    const logging::Logger log(capture, logging::Level::Debug);
    for (std::int64_t i = 0; capture->text.size() < 10 * 1024 * 1024; ++i) {
      switch (i % 10) {
        case 0:
          log.warn("reconnect attempt failed", {logging::String("entry", "Office VPN"), logging::Int("attempt", i % 5),
                                                logging::String("error", "rasdial: 691 access denied \"quoted\"")});
          break;
        case 1:
          log.error("lock request failed", {logging::String("error", "helper unavailable")});
          break;
        case 2:
        case 3:
          log.debug("status check", {logging::String("entry", "Office VPN"), logging::Int("n", i)});
          break;
        default:
          log.info("vpn status", {logging::String("entry", "Office VPN"), logging::Bool("connected", true),
                                  logging::Int("check", i)});
      }
    }
    capture->text.resize(10 * 1024 * 1024);
    std::ofstream(p, std::ios::binary | std::ios::trunc) << capture->text;
    return p;
  }();
  return path;
}

void BM_ViewerReload(benchmark::State& state) {
  const fs::path& path = fullLog();
  for (auto _ : state) benchmark::DoNotOptimize(gui::reloadLog(path, "info", "").lines);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(path)));
}
BENCHMARK(BM_ViewerReload)->Unit(benchmark::kMillisecond);

void BM_ViewerReloadFiltered(benchmark::State& state) {
  const fs::path& path = fullLog();
  for (auto _ : state) benchmark::DoNotOptimize(gui::reloadLog(path, "warn", "ACCESS denied").lines);
}
BENCHMARK(BM_ViewerReloadFiltered)->Unit(benchmark::kMillisecond);

// The floor: every line of the file read and looked at once.
void BM_ReadLines(benchmark::State& state) {
  const fs::path& path = fullLog();
  for (auto _ : state) {
    std::ifstream in(path, std::ios::binary);
    std::size_t bytes = 0;
    for (std::string line; std::getline(in, line);) bytes += line.size();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(path)));
}
BENCHMARK(BM_ReadLines)->Unit(benchmark::kMillisecond);

// What a change of the level select costs the user-interface thread: the
// reload and the content area refilled with 2000 lines.
void BM_ViewerLevelChange(benchmark::State& state) {
  gui::LogViewer::Options opts;
  opts.path = fullLog();
  opts.level = "info";
  gui::LogViewer viewer(std::move(opts));
  viewer.show();
  bool debug = false;
  for (auto _ : state) {
    debug = !debug;
    viewer.LevelSelect()->setCurrentText(debug ? "debug" : "info");
  }
  viewer.StopWatching();
}
BENCHMARK(BM_ViewerLevelChange)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication qapp(argc, argv);
  const int status = runWithRatios(argc, argv, {{"BM_ViewerReload", "BM_ReadLines"}});
  std::filesystem::remove(fullLog());
  return status;
}
