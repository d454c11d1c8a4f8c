#pragma once

// Windows only: included by *_win.cpp files and nothing else.

#include <cstdint>
#include <string>
#include <string_view>

namespace base::win {

// UTF-8 to the UTF-16 the wide Win32 API takes (ill-formed input becomes
// U+FFFD, as base::utf16FromUTF8 does).
std::wstring wide(std::string_view s);
// UTF-16 from the wide Win32 API to UTF-8.
std::string utf8(std::wstring_view s);
// A NUL-terminated wide string from the Win32 API (null gives "").
std::string utf8(const wchar_t* s);

// The text Windows gives for a system error code, without its closing line
// break and full stop, or "Windows error N" when the system has none.
std::string errorText(std::uint32_t code);

}  // namespace base::win
