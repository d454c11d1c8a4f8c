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

}  // namespace gui
