/*
 * Tests the large on/off switch in two parts: the pure geometry function, given sizes and a state,
 * and the widget itself, given synthetic mouse and key events. The widget tests collect what
 * OnChanged reports and compare it with the state, to separate toggles by the user from changes
 * made by the program.
 */
#include "gui/window/large_switch.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>

#include "qt_env.h"

namespace {

// At 260x120 the margin is 12 and the knob 120 - 2 * 12 = 96 wide, so the on position starts at
// 260 - 12 - 96 = 152. At a height of 10 the margin is 1 and the knob would be 8, but it stays at
// 16: its top is (10 - 16) / 2 = -3 and its on position 100 - 1 - 16 = 83.
TEST(LargeSwitchLayout, Table) {
  struct Case {
    const char* name;
    double w, h;
    bool on;
    QRectF knob;
    double radius;
  } cases[] = {
      {"off at 260x120", 260, 120, false, QRectF(12, 12, 96, 96), 60},
      {"on at 260x120", 260, 120, true, QRectF(152, 12, 96, 96), 60},
      {"flat: the knob keeps 16 and overhangs", 100, 10, false, QRectF(1, -3, 16, 16), 5},
      {"flat, on", 100, 10, true, QRectF(83, -3, 16, 16), 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto l = gui::largeSwitchLayout(c.w, c.h, c.on);
    EXPECT_EQ(l.knob, c.knob);
    EXPECT_EQ(l.track, QRectF(0, 0, c.w, c.h));
    EXPECT_DOUBLE_EQ(l.radius, c.radius);
  }
}

// sendEvent delivers synchronously, so the effect of the click can be checked right after the call
// without running an event loop.
void click(QWidget& w, Qt::MouseButton b) {
  const QPointF at(w.width() / 2.0, w.height() / 2.0);
  QMouseEvent press(QEvent::MouseButtonPress, at, w.mapToGlobal(at), b, b, Qt::NoModifier);
  QMouseEvent release(QEvent::MouseButtonRelease, at, w.mapToGlobal(at), b, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(&w, &press);
  QApplication::sendEvent(&w, &release);
}

// Sends the press without a release, so a key has to toggle on the press.
void key(QWidget& w, int k) {
  QKeyEvent press(QEvent::KeyPress, k, Qt::NoModifier);
  QApplication::sendEvent(&w, &press);
}

TEST(LargeSwitch, UserTogglesReportTheNewStateProgramSetsDoNot) {
  gui::LargeSwitch s;
  s.SetMinSize(QSizeF(260, 120));
  s.resize(260, 120);
  EXPECT_EQ(s.minimumSizeHint(), QSize(260, 120));
  std::vector<bool> heard;
  s.OnChanged = [&](bool on) { heard.push_back(on); };

  click(s, Qt::LeftButton);
  click(s, Qt::RightButton);  // a right click toggles like a left one
  EXPECT_EQ(heard, (std::vector<bool>{true, false}));
  EXPECT_FALSE(s.Checked());

  key(s, Qt::Key_Space);
  key(s, Qt::Key_Return);
  key(s, Qt::Key_A);  // not a toggle key
  EXPECT_EQ(heard, (std::vector<bool>{true, false, true, false}));

  // The switch is off here after four toggles, so these calls cover a change, a repeat of the same
  // state and a change back.
  s.SetChecked(true);
  s.SetChecked(true);
  s.SetChecked(false);
  EXPECT_EQ(heard.size(), 4u) << "SetChecked never calls OnChanged";
  click(s, Qt::MiddleButton);
  EXPECT_EQ(heard.size(), 4u);
}

}  // namespace
