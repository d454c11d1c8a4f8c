#include "gui/ui_thread.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <stdexcept>
#include <thread>

#include "qt_env.h"

namespace {

TEST(CallOnMain, AFailingUpdateIsPrintedAndLaterOnesStillRun) {
  std::vector<int> ran;
  testing::internal::CaptureStdout();
  std::thread background([&] {
    gui::callOnMain([&] { ran.push_back(1); });
    gui::callOnMain([] { throw std::runtime_error("label gone"); });
    gui::callOnMain(nullptr);  // ignored
    gui::callOnMain([] { throw 42; });
    gui::callOnMain([&] { ran.push_back(2); });
  });
  background.join();
  guitest::processUntil([&] { return ran.size() == 2; });
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  EXPECT_NE(out.find("ui update panicked: label gone\n"), std::string::npos) << out;
  EXPECT_NE(out.find("ui update panicked: "), out.rfind("ui update panicked: ")) << "both faults printed: " << out;
}

TEST(CallOnMain, RunsOnTheUserInterfaceThread) {
  Qt::HANDLE where = nullptr;
  std::thread([&] { gui::callOnMain([&] { where = QThread::currentThreadId(); }); }).join();
  ASSERT_TRUE(guitest::processUntil([&] { return where != nullptr; }));
  EXPECT_EQ(where, QThread::currentThreadId());
}

}  // namespace
