#include "winplace/winplace.h"

namespace winplace {

// The tray application places its window through the toolkit on Linux.
std::optional<Rect> VirtualScreen() {
  return std::nullopt;
}
std::optional<Rect> FindWindowRect(std::string_view) {
  return std::nullopt;
}
bool MoveWindow(std::string_view, int, int) {
  return false;
}

}  // namespace winplace
