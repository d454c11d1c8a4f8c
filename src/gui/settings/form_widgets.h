#pragma once

#include <QFrame>
#include <QLabel>
#include <QWidget>

namespace gui {

// The small pieces the settings forms share.

// A line of secondary text below a control, in the theme's placeholder
// colour and a slightly smaller font, wrapped.
QLabel* hintLabel(const QString& text, QWidget* parent);
// A horizontal rule between two groups of controls.
QFrame* separator(QWidget* parent);
// A label in bold, heading a group.
QLabel* boldLabel(const QString& text, QWidget* parent);
// Where a file-open dialog starts: the user's Downloads folder when there
// is one (where a provider's profile or a sound file lands), else the home
// folder; never the program's working folder.
QString fileDialogFolder();

}  // namespace gui
