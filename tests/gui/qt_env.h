#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QThread>
#include <chrono>
#include <functional>

namespace guitest {

// One application for the whole program, offscreen unless the lane chose a
// display.
class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
      qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    static int argc = 1;
    static char name[] = "gui_tests";
    static char* argv[] = {name, nullptr};
    app_ = new QApplication(argc, argv);
  }
  void TearDown() override { delete app_; }

 private:
  QApplication* app_ = nullptr;
};
inline ::testing::Environment* const qtEnv = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// Where the real-window tests put their screenshots: TELVIX_SCREENSHOT_DIR,
// else "screenshots" in the test build folder.
inline QString screenshotDir() {
  QString dir = qEnvironmentVariable("TELVIX_SCREENSHOT_DIR");
  if (dir.isEmpty()) dir = qEnvironmentVariable("TELVIX_TEST_BINARY_DIR", ".") + "/screenshots";
  QDir().mkpath(dir);
  return dir;
}

// Runs queued events until `done` holds or `limit` passes.
inline bool processUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > limit.count()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(1);
  }
  return true;
}

inline void processPending() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

}  // namespace guitest
