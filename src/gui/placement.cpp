#include "gui/placement.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

namespace gui {
namespace {

#if defined(_WIN32)
class WinPlacement final : public Placement {
 public:
  explicit WinPlacement(std::string title) : title_(std::move(title)) {}
  std::optional<winplace::Rect> VirtualScreen() override { return winplace::VirtualScreen(); }
  std::optional<QPoint> WindowPosition() override {
    const auto r = winplace::FindWindowRect(title_);
    if (!r) return std::nullopt;
    return QPoint(r->left, r->top);
  }
  void MoveWindow(QPoint to) override { (void)winplace::MoveWindow(title_, to.x(), to.y()); }

 private:
  std::string title_;
};
#else
class QtPlacement final : public Placement {
 public:
  explicit QtPlacement(QWidget* w) : w_(w) {}
  std::optional<winplace::Rect> VirtualScreen() override {
    const QScreen* s = QGuiApplication::primaryScreen();
    if (s == nullptr) return std::nullopt;
    const QRect r = s->virtualGeometry();
    if (r.width() <= 0 || r.height() <= 0) return std::nullopt;
    return winplace::Rect{r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
  }
  // A window that was never shown has no position the user saw.
  std::optional<QPoint> WindowPosition() override {
    if (!w_->testAttribute(Qt::WA_WState_Created)) return std::nullopt;
    return w_->frameGeometry().topLeft();
  }
  void MoveWindow(QPoint to) override { w_->move(to); }

 private:
  QWidget* w_;
};
#endif

}  // namespace

std::unique_ptr<Placement> NewPlacement([[maybe_unused]] QWidget* window, [[maybe_unused]] std::string title) {
#if defined(_WIN32)
  return std::make_unique<WinPlacement>(std::move(title));
#else
  return std::make_unique<QtPlacement>(window);
#endif
}

}  // namespace gui
