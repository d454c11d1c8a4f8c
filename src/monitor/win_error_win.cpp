#include <windows.h>

#include <string>

#include "base/text.h"
#include "monitor/win_error.h"

namespace monitor {

base::Error win32Error(std::uint32_t code) {
  wchar_t* buf = nullptr;
  const DWORD n =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf != nullptr) {
    text = base::trimmed(base::utf8FromUTF16(std::u16string_view(reinterpret_cast<const char16_t*>(buf), n)));
  }
  if (buf != nullptr) LocalFree(buf);
  if (text.empty()) text = "Win32 error " + std::to_string(code);
  return base::Error::withDetail(std::move(text), Win32Error{code});
}

}  // namespace monitor
