#include "gui/plain_text.h"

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

}  // namespace gui
