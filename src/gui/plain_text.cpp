#include "gui/plain_text.h"

#include <QPainter>
#include <QStyle>
#include <QTextDocument>
#include <algorithm>

namespace gui {

void makePlain(QLabel* label) {
  label->setTextFormat(Qt::PlainText);
}

QLabel* plainLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(parent);
  makePlain(label);
  label->setText(text);
  return label;
}

QMessageBox* plainMessageBox(QMessageBox::Icon icon, const QString& title, const QString& text,
                             QMessageBox::StandardButtons buttons, QWidget* parent) {
  auto* box = new QMessageBox(icon, title, QString(), buttons, parent);
  box->setTextFormat(Qt::PlainText);
  box->setText(text);
  return box;
}

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {
  makePlain(this);
  setWordWrap(false);
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void ElidedLabel::setText(const QString& text) {
  QLabel::setText(text);
  updateTip();
}

QSize ElidedLabel::minimumSizeHint() const {
  const QSize full = QLabel::minimumSizeHint();
  return {std::min(full.width(), fontMetrics().averageCharWidth() * 8), full.height()};
}

// The layout gives the label the room the window has; it never widens the
// window for a long text.
QSize ElidedLabel::sizeHint() const {
  return {minimumSizeHint().width(), QLabel::sizeHint().height()};
}

bool ElidedLabel::elided() const {
  return fontMetrics().horizontalAdvance(text()) > contentsRect().width();
}

void ElidedLabel::paintEvent(QPaintEvent* event) {
  if (!elided()) {
    QLabel::paintEvent(event);
    return;
  }
  QPainter painter(this);
  const QRect r = contentsRect();
  const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, r.width());
  style()->drawItemText(&painter, r, static_cast<int>(alignment()), palette(), isEnabled(), shown, foregroundRole());
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  updateTip();
}

// The tooltip is rich text made from the plain text, so it too shows the
// text as written.
void ElidedLabel::updateTip() {
  setToolTip(elided() ? Qt::convertFromPlainText(text(), Qt::WhiteSpaceNoWrap) : QString());
}

}  // namespace gui
