// Status to labels repainted: a status offered on the monitor's channel,
// through the status handler task and the user-interface thread, until the
// window has repainted the new text (offscreen).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>

#include "base/fs.h"
#include "gui/fakes.h"
#include "gui/tray/tray_app.h"
#include "ratio_reporter.h"
#include "support/temp_dir.h"

namespace {

void BM_StatusToLabelsRepainted(benchmark::State& state) {
  testsupport::TempDir dir;
  gui::QtPrefs prefs(base::utf8FromPath(dir / "prefs.ini"));
  config::Config cfg;
  cfg.VPNEntryName = "Office";
  guitest::FakeEngine engine(cfg);
  guitest::FakeAlarm alarm(base::systemClock());
  guitest::FakeNotifier notifier;
  gui::TrayDeps d;
  d.engine = &engine;
  d.prefs = &prefs;
  d.alarm = &alarm;
  d.notifier = &notifier;
  d.trayAvailable = false;
  gui::TrayApp app(std::move(d));
  app.Start();
  app.StartMonitoring();
  QLabel* label = app.Window()->StatusLabel();
  std::int64_t n = 0;
  for (auto _ : state) {
    const QString want = QString("Connected: check %1").arg(++n);
    engine.statuses->tryOffer({.Profile = "Office",
                               .Connected = true,
                               .Details = "check " + std::to_string(n),
                               .Time = base::Time::fromWall(base::systemClock().now())});
    while (label->text() != want) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    app.Window()->repaint();
  }
  app.Quit();
}
BENCHMARK(BM_StatusToLabelsRepainted)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication qapp(argc, argv);
  return runWithRatios(argc, argv, {});
}
