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

}  // namespace gui
