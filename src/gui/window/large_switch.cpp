#include "gui/window/large_switch.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <algorithm>
#include <cmath>

namespace gui {

SwitchLayout largeSwitchLayout(double width, double height, bool checked) {
  SwitchLayout l;
  l.track = QRectF(0, 0, width, height);
  l.radius = 0.5 * height;
  // A knob never shrinks below 16 so that it stays a target on a flat
  // switch; it then overhangs the track.
  const double d = std::max(0.8 * height, 16.0);
  const double x = checked ? width - 0.1 * height - d : 0.1 * height;
  l.knob = QRectF(x, 0.5 * (height - d), d, d);
  return l;
}

LargeSwitch::LargeSwitch(QWidget* parent) : QWidget(parent) {
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  setAccessibleName("Monitoring");
}

void LargeSwitch::SetMinSize(QSizeF size) {
  minSize_ = size;
  setMinimumSize(static_cast<int>(std::ceil(size.width())), static_cast<int>(std::ceil(size.height())));
  updateGeometry();
  update();
}

void LargeSwitch::SetChecked(bool on) {
  if (on == checked_) return;
  checked_ = on;
  update();
}

void LargeSwitch::Tapped() {
  checked_ = !checked_;
  update();
  if (OnChanged) OnChanged(checked_);
}

QSize LargeSwitch::minimumSizeHint() const {
  return minSize_.toSize();
}
QSize LargeSwitch::sizeHint() const {
  return minSize_.toSize();
}

void LargeSwitch::paintEvent(QPaintEvent*) {
  // Drawn at the minimum size, centred: the switch keeps its proportions
  // when the layout gives it more room.
  const double w = std::min<double>(width(), std::max(minSize_.width(), 1.0));
  const double h = std::min<double>(height(), std::max(minSize_.height(), 1.0));
  const SwitchLayout l = largeSwitchLayout(w, h, checked_);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.translate((width() - w) / 2.0, (height() - h) / 2.0);
  p.setPen(QPen(kTrackStroke, 2));
  p.setBrush(checked_ ? kTrackOn : kTrackOff);
  p.drawRoundedRect(l.track.adjusted(1, 1, -1, -1), l.radius, l.radius);
  p.setPen(QPen(kKnobStroke, 1.5));
  p.setBrush(kKnobFill);
  p.drawEllipse(l.knob);
  if (hasFocus()) {
    p.setPen(QPen(palette().highlight().color(), 1, Qt::DotLine));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(l.track.adjusted(-2, -2, 2, 2), l.radius + 2, l.radius + 2);
  }
}

void LargeSwitch::mouseReleaseEvent(QMouseEvent* event) {
  if ((event->button() == Qt::LeftButton || event->button() == Qt::RightButton) && rect().contains(event->pos())) {
    Tapped();
    event->accept();
    return;
  }
  QWidget::mouseReleaseEvent(event);
}

void LargeSwitch::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Space:
    case Qt::Key_Return:
    case Qt::Key_Enter:
      Tapped();
      event->accept();
      return;
    default:
      QWidget::keyPressEvent(event);
  }
}

}  // namespace gui
