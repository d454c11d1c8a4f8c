#pragma once

#include <QLabel>
#include <QMessageBox>
#include <QString>

namespace gui {

// Everything the window shows may carry outside input: connection names,
// error texts, history entries, paths. It is shown as written, never read
// as markup, so a name "<b>Office</b>" shows its tags and no name can make
// a line end in a green "Connected". Every label that shows such text and
// every message box goes through these.
void makePlain(QLabel* label);
QLabel* plainLabel(const QString& text, QWidget* parent);
QMessageBox* plainMessageBox(QMessageBox::Icon icon, const QString& title, const QString& text,
                             QMessageBox::StandardButtons buttons, QWidget* parent);

// A one-line plain label for text of any length: it never asks its window
// for more width than a few characters, draws what does not fit shortened
// with an ellipsis, and then carries the whole text in its tooltip. text()
// is always the whole text.
class ElidedLabel : public QLabel {
 public:
  explicit ElidedLabel(QWidget* parent);
  // Hides QLabel::setText: the tooltip follows the text.
  void setText(const QString& text);
  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  bool elided() const;
  void updateTip();
};

}  // namespace gui
