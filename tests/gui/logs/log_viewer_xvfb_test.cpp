// The log viewer on a real X server over a log the program's own logger
// wrote, following it while it grows; the screenshot the README shows.
#include <gtest/gtest.h>

#include <QDir>
#include <QGuiApplication>
#include <QScreen>

#include "base/fs.h"
#include "gui/logs/log_viewer.h"
#include "gui/qt_env.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

TEST(LogViewerOnX11, FollowsTheProgramsOwnLogWhileItGrows) {
  testsupport::TempDir dir;
  config::Config cfg;
  cfg.LogFilePath = base::utf8FromPath(dir / "Telvix" / "logs" / "telvix.log");
  cfg.LogLevel = "debug";
  auto init = logging::InitLogger(cfg);
  ASSERT_TRUE(init) << init.error().message();
  const logging::Logger log = init->logger;
  log.info("tray application started", {logging::String("version", "1.0.40")});
  log.info("monitoring started", {logging::String("entry", "Office VPN"), logging::Int("interval_sec", 5)});
  for (int i = 1; i <= 6; ++i) {
    log.debug("status check", {logging::String("entry", "Office VPN"), logging::Bool("connected", true)});
  }
  log.warn("vpn disconnected", {logging::String("entry", "Office VPN"), logging::String("details", "not listed")});
  log.info("network lock engaged", {logging::Int("endpoints", 2), logging::Bool("allow_lan", true)});
  log.error("reconnect attempt failed", {logging::String("entry", "Office VPN"), logging::Int("attempt", 1),
                                         logging::String("error", "connect: remote host did not respond")});
  log.warn(
      "network lock kept in force: the VPN server did not answer within 20 seconds, so all other traffic stays "
      "blocked until the connection is back or the lock is released by hand from the main window",
      {logging::String("entry", "Office VPN")});

  gui::LogViewer* viewer = gui::openLogViewer(nullptr, log, cfg);
  QPointer<gui::LogViewer> guard(viewer);
  ASSERT_TRUE(guitest::processUntil([&] { return viewer->isVisible(); }));
  EXPECT_EQ(viewer->LevelSelect()->currentText(), "debug");
  // The row whose message is `text`, or -1.
  const auto rowOf = [&](const char* text) {
    const QAbstractItemModel* m = viewer->Rows()->model();
    for (int r = 0; r < m->rowCount(); ++r) {
      if (m->index(r, 2).data().toString() == text) return r;
    }
    return -1;
  };
  const auto shows = [&](const char* text) { return rowOf(text) >= 0; };
  EXPECT_TRUE(shows("reconnect attempt failed"));

  // Entries written while the dialog is open appear without a click.
  log.info("reconnect attempt succeeded", {logging::String("entry", "Office VPN"), logging::Int("attempt", 2)});
  log.info("network lock released");
  ASSERT_TRUE(guitest::processUntil([&] { return shows("network lock released"); }, 3s));

  // The failed attempt selected: its line as written shows below.
  viewer->Rows()->selectRow(rowOf("reconnect attempt failed"));
  EXPECT_TRUE(viewer->Detail()->toPlainText().contains("\"error\":\"connect: remote host did not respond\""));

  guitest::processPending();
  QThread::msleep(150);
  guitest::processPending();
  const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0);
  ASSERT_FALSE(shot.isNull());
  ASSERT_TRUE(
      shot.copy(viewer->frameGeometry().adjusted(-1, -1, 1, 1)).save(guitest::screenshotDir() + "/log-viewer.png"));

  viewer->CloseButton()->click();
  guitest::processPending();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(guard.isNull());
  init->close();
}

}  // namespace
