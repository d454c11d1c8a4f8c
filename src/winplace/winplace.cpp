#include "winplace/winplace.h"

#include <algorithm>

namespace winplace {

Point ClampToScreen(Point p, const Rect& screen) {
  const int maxX = std::max(screen.left, screen.right - 80);
  const int maxY = std::max(screen.top, screen.bottom - 80);
  return Point{std::clamp(p.x, screen.left, maxX), std::clamp(p.y, screen.top, maxY)};
}

}  // namespace winplace
