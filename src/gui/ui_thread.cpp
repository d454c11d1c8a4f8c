#include "gui/ui_thread.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <condition_variable>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>

namespace gui {

void runUIFunc(const std::function<void()>& fn) {
  if (!fn) return;
  try {
    fn();
  } catch (const std::exception& e) {
    std::cout << "ui update panicked: " << e.what() << std::endl;
  } catch (...) {
    std::cout << "ui update panicked: unknown fault" << std::endl;
  }
}

void callOnMain(std::function<void()> fn) {
  if (!fn) return;
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr) return;
  QMetaObject::invokeMethod(
      app, [f = std::move(fn)] { runUIFunc(f); }, Qt::QueuedConnection);
}

void waitResponsive(const std::function<void(std::function<void()>)>& spawn, const Poster& post,
                    std::function<void()> work) {
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    QEventLoop* loop = nullptr;  // touched on the user-interface thread only
  };
  auto wait = std::make_shared<Wait>();
  spawn([wait, post, work = std::move(work)] {
    work();
    {
      std::lock_guard lock(wait->mu);
      wait->done = true;
    }
    wait->cv.notify_all();
    post([wait] {
      if (wait->loop != nullptr) wait->loop->quit();
    });
  });
  {
    std::lock_guard lock(wait->mu);
    if (wait->done) return;
  }
  QEventLoop loop;
  wait->loop = &loop;
  loop.exec(QEventLoop::ExcludeUserInputEvents);
  wait->loop = nullptr;
  std::unique_lock lock(wait->mu);
  wait->cv.wait(lock, [&] { return wait->done; });
}

}  // namespace gui
