/*
 * Carries text across the wide Win32 boundary by way of the UTF-16 helpers and turns system error
 * codes into messages. Both directions rely on wchar_t being 16 bits wide, as it is on Windows.
 */
#include "base/win.h"

#include <windows.h>

#include <cwchar>

#include "base/text.h"

namespace base::win {

std::wstring wide(std::string_view s) {
  const std::u16string u = utf16FromUTF8(s);
  return std::wstring(u.begin(), u.end());
}

std::string utf8(std::wstring_view s) {
  return utf8FromUTF16(std::u16string_view(reinterpret_cast<const char16_t*>(s.data()), s.size()));
}

std::string utf8(const wchar_t* s) {
  if (s == nullptr) return {};
  return utf8(std::wstring_view(s, std::wcslen(s)));
}

std::string errorText(std::uint32_t code) {
  wchar_t* buf = nullptr;
  const DWORD n =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n != 0 && buf != nullptr) text = utf8(std::wstring_view(buf, n));
  // The system allocated the buffer, so it is freed here, once its text has been copied.
  if (buf != nullptr) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.' || text.back() == ' ')) {
    text.pop_back();
  }
  if (text.empty()) return "Windows error " + std::to_string(code);
  return text;
}

}  // namespace base::win
