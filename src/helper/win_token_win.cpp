// windows.h first: the other Win32 headers depend on it.
// clang-format off
#include <windows.h>
#include <sddl.h>
// clang-format on

#include "base/win.h"

#include <vector>

#include "base/text.h"
#include "helper/win_token.h"

namespace helper::win {

base::Result<std::string> tokenUserSID(void* token) {
  DWORD size = 0;
  GetTokenInformation(static_cast<HANDLE>(token), TokenUser, nullptr, 0, &size);
  if (size == 0) return base::fail(base::win::errorText(GetLastError()));
  std::vector<unsigned char> buf(size);
  if (!GetTokenInformation(static_cast<HANDLE>(token), TokenUser, buf.data(), size, &size)) {
    return base::fail(base::win::errorText(GetLastError()));
  }
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buf.data());
  if (user->User.Sid == nullptr) return base::fail("user SID unavailable");
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(user->User.Sid, &text) || text == nullptr) return base::fail("user SID unavailable");
  std::string sid = base::win::utf8(text);
  LocalFree(text);
  return sid;
}

}  // namespace helper::win
