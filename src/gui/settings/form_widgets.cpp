#include "gui/settings/form_widgets.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace gui {

QLabel* hintLabel(const QString& text, QWidget* parent) {
  auto* h = new QLabel(text, parent);
  h->setWordWrap(true);
  QPalette pal = h->palette();
  pal.setColor(QPalette::WindowText, pal.color(QPalette::PlaceholderText));
  h->setPalette(pal);
  QFont f = h->font();
  f.setPointSizeF(f.pointSizeF() * 0.9);
  h->setFont(f);
  return h;
}

QFrame* separator(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  return line;
}

QLabel* boldLabel(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  QFont f = l->font();
  f.setBold(true);
  l->setFont(f);
  return l;
}

QString fileDialogFolder() {
  const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
  if (!downloads.isEmpty() && QFileInfo(downloads).isDir()) return downloads;
  return QDir::homePath();
}

}  // namespace gui
