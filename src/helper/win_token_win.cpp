// windows.h first: the other Win32 headers depend on it.
// clang-format off
#include <windows.h>
#include <sddl.h>
// clang-format on

#include <vector>

#include "base/text.h"
#include "helper/win_token.h"

namespace helper::win {

std::string errorText(std::uint32_t code) {
  wchar_t* buf = nullptr;
  const DWORD n =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::u16string text;
  if (n != 0 && buf != nullptr) text.assign(reinterpret_cast<const char16_t*>(buf), n);
  if (buf != nullptr) LocalFree(buf);
  while (!text.empty() && (text.back() == u'\n' || text.back() == u'\r')) text.pop_back();
  if (text.empty()) return "Windows error " + std::to_string(code);
  return base::utf8FromUTF16(text);
}

base::Result<std::string> tokenUserSID(void* token) {
  DWORD size = 0;
  GetTokenInformation(static_cast<HANDLE>(token), TokenUser, nullptr, 0, &size);
  if (size == 0) return base::fail(errorText(GetLastError()));
  std::vector<unsigned char> buf(size);
  if (!GetTokenInformation(static_cast<HANDLE>(token), TokenUser, buf.data(), size, &size)) {
    return base::fail(errorText(GetLastError()));
  }
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buf.data());
  if (user->User.Sid == nullptr) return base::fail("user SID unavailable");
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(user->User.Sid, &text) || text == nullptr) return base::fail("user SID unavailable");
  std::string sid = base::utf8FromUTF16(std::u16string(reinterpret_cast<const char16_t*>(text)));
  LocalFree(text);
  return sid;
}

}  // namespace helper::win
