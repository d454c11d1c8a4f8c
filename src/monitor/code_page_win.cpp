#include <windows.h>

#include <climits>

#include "base/win.h"
#include "monitor/code_page.h"

namespace monitor {

std::string utf8FromCodePage(std::string_view bytes, unsigned codePage) {
  if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT_MAX)) return {};
  const int n = static_cast<int>(bytes.size());
  const int wide = MultiByteToWideChar(codePage, 0, bytes.data(), n, nullptr, 0);
  if (wide <= 0) return {};
  std::wstring text(static_cast<std::size_t>(wide), L'\0');
  MultiByteToWideChar(codePage, 0, bytes.data(), n, text.data(), wide);
  return base::win::utf8(text);
}

}  // namespace monitor
