#pragma once

#include <optional>
#include <string_view>

// Finding and moving a top-level window by its title, and the virtual
// screen it can be placed on. The tray application uses this on Windows,
// where the toolkit's idea of a hidden window's position is unreliable; on
// Linux the toolkit's own geometry serves and these report "unavailable".
namespace winplace {

struct Rect {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const Rect&) const = default;
};

struct Point {
  int x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

// The rectangle spanning every monitor; none when it cannot be read (a
// width or height that is not positive).
std::optional<Rect> VirtualScreen();
// The outer rectangle of the first top-level window with exactly this
// title; none when there is no such window.
std::optional<Rect> FindWindowRect(std::string_view title);
// Moves that window's top-left corner to (x, y) without resizing it or
// changing its stacking order. False when it was not found or not moved.
bool MoveWindow(std::string_view title, int x, int y);

// Keeps a window's top-left corner on the screen with at least 80 pixels
// of it reachable: x within left..right-80, y within top..bottom-80.
Point ClampToScreen(Point p, const Rect& screen);

}  // namespace winplace
