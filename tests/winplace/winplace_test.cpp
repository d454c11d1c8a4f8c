/*
 * Checks the clamping of a window position to a screen rectangle, and that looking up or moving a
 * window that doesn't exist reports failure.
 */
#include "winplace/winplace.h"

#include <gtest/gtest.h>

namespace {

using winplace::Point;
using winplace::Rect;

TEST(ClampToScreen, KeepsEightyPixelsReachable) {
  const Rect screen{0, 0, 1920, 1080};
  const Rect twoMonitors{-1280, -200, 1920, 1080};
  // The far edges stop 80 short: 1920 - 80 = 1840 and 1080 - 80 = 1000. On the 40 wide screen that
  // gives -40, so the left and top edges win and the result is 0.
  struct Case {
    const char* name;
    Point in;
    Rect screen;
    Point want;
  } cases[] = {
      {"inside", {100, 200}, screen, {100, 200}},
      {"far right", {5000, 100}, screen, {1840, 100}},
      {"far below", {100, 5000}, screen, {100, 1000}},
      {"left of the screen", {-300, -10}, screen, {0, 0}},
      {"on a monitor left of the primary", {-1000, -150}, twoMonitors, {-1000, -150}},
      {"beyond the left monitor", {-5000, -900}, twoMonitors, {-1280, -200}},
      {"screen narrower than the margin", {50, 50}, Rect{0, 0, 40, 40}, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(winplace::ClampToScreen(c.in, c.screen), c.want);
  }
}

TEST(FindWindowRect, NoSuchWindow) {
  EXPECT_FALSE(winplace::FindWindowRect("telvix test: no window has this title"));
  EXPECT_FALSE(winplace::MoveWindow("telvix test: no window has this title", 10, 10));
  // The explicit length keeps the null byte inside the title.
  EXPECT_FALSE(winplace::FindWindowRect(std::string_view("a\0b", 3)));
}

}  // namespace
