#include <windows.h>

#include <string>

#include "base/text.h"
#include "winplace/winplace.h"

namespace winplace {
namespace {

// A title with a NUL in it names no window.
std::optional<std::wstring> wide(std::string_view s) {
  if (s.find('\0') != std::string_view::npos) return std::nullopt;
  const std::u16string u = base::utf16FromUTF8(s);
  return std::wstring(u.begin(), u.end());
}

HWND find(std::string_view title) {
  const auto w = wide(title);
  if (!w) return nullptr;
  return FindWindowW(nullptr, w->c_str());
}

}  // namespace

std::optional<Rect> VirtualScreen() {
  const int x = GetSystemMetrics(SM_XVIRTUALSCREEN);
  const int y = GetSystemMetrics(SM_YVIRTUALSCREEN);
  const int w = GetSystemMetrics(SM_CXVIRTUALSCREEN);
  const int h = GetSystemMetrics(SM_CYVIRTUALSCREEN);
  if (w <= 0 || h <= 0) return std::nullopt;
  return Rect{x, y, x + w, y + h};
}

std::optional<Rect> FindWindowRect(std::string_view title) {
  HWND hwnd = find(title);
  if (hwnd == nullptr) return std::nullopt;
  RECT r{};
  if (!GetWindowRect(hwnd, &r)) return std::nullopt;
  return Rect{r.left, r.top, r.right, r.bottom};
}

bool MoveWindow(std::string_view title, int x, int y) {
  HWND hwnd = find(title);
  if (hwnd == nullptr) return false;
  return SetWindowPos(hwnd, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE) != 0;
}

}  // namespace winplace
