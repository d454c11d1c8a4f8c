#include "gui/ui_thread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <exception>
#include <iostream>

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

}  // namespace gui
