#include "gui/theme.h"

#include <QApplication>
#include <QPainter>
#include <QPalette>
#include <QProxyStyle>
#include <QStyle>
#include <QStyleFactory>
#include <QStyleOption>

#include "base/text.h"

namespace gui {
namespace {

// Every text colour stays readable on the surface it is drawn on, the
// placeholder and disabled ones included: a grey that vanishes on the dark
// entry hides the hint that says what to type.
QPalette darkPalette() {
  QPalette p;
  const QColor window(45, 45, 48), base(30, 30, 32), text(230, 230, 230), dimmed(150, 150, 150);
  p.setColor(QPalette::Window, window);
  p.setColor(QPalette::WindowText, text);
  p.setColor(QPalette::Base, base);
  p.setColor(QPalette::AlternateBase, window);
  p.setColor(QPalette::Text, text);
  p.setColor(QPalette::PlaceholderText, dimmed);
  p.setColor(QPalette::Button, window);
  p.setColor(QPalette::ButtonText, text);
  p.setColor(QPalette::BrightText, Qt::white);
  p.setColor(QPalette::ToolTipBase, base);
  p.setColor(QPalette::ToolTipText, text);
  p.setColor(QPalette::Highlight, QColor(42, 130, 218));
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::Link, QColor(110, 170, 240));
  p.setColor(QPalette::LinkVisited, QColor(170, 140, 230));
  // The bevel shades the style draws frames with, dark ones for a dark
  // window (the defaults are a light theme's).
  p.setColor(QPalette::Light, QColor(75, 75, 80));
  p.setColor(QPalette::Midlight, QColor(60, 60, 64));
  p.setColor(QPalette::Mid, QColor(38, 38, 40));
  p.setColor(QPalette::Dark, QColor(25, 25, 27));
  p.setColor(QPalette::Shadow, QColor(10, 10, 10));
  // Disabled controls: a surface like the window's and a grey that is
  // still legible on it.
  const QColor disabledText(128, 128, 128);
  for (const auto role : {QPalette::ButtonText, QPalette::WindowText, QPalette::Text}) {
    p.setColor(QPalette::Disabled, role, disabledText);
  }
  p.setColor(QPalette::Disabled, QPalette::PlaceholderText, QColor(110, 110, 110));
  p.setColor(QPalette::Disabled, QPalette::Base, window);
  p.setColor(QPalette::Disabled, QPalette::Button, window);
  p.setColor(QPalette::Disabled, QPalette::Light, window);
  return p;
}

// Fusion outlines a check box in a shade of the window colour, which on a
// dark window leaves an unticked box almost invisible. The dark theme draws
// a light frame around it.
class DarkStyle final : public QProxyStyle {
 public:
  DarkStyle() : QProxyStyle(QStyleFactory::create("Fusion")) {}

  void drawPrimitive(PrimitiveElement pe, const QStyleOption* opt, QPainter* painter,
                     const QWidget* widget) const override {
    QProxyStyle::drawPrimitive(pe, opt, painter, widget);
    if (pe != PE_IndicatorCheckBox && pe != PE_IndicatorItemViewItemCheck) return;
    const bool enabled = opt->state & State_Enabled;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, false);
    painter->setBrush(Qt::NoBrush);
    painter->setPen(enabled ? QColor(160, 160, 160) : QColor(100, 100, 100));
    painter->drawRect(opt->rect.adjusted(0, 0, -1, -1));
    painter->restore();
  }
};

}  // namespace

void applyTheme(const std::string& theme) {
  const std::string t = base::asciiLower(base::trimmed(theme));
  if (t != "dark" && t != "light") return;
  if (t == "dark") {
    QApplication::setStyle(new DarkStyle);
    QApplication::setPalette(darkPalette());
    return;
  }
  QApplication::setStyle(QStyleFactory::create("Fusion"));
  QApplication::setPalette(QApplication::style()->standardPalette());
}

}  // namespace gui
