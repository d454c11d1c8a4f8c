// windows.h first: the other Win32 headers depend on it.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <filesystem>

#include "base/fs.h"
#include "base/text.h"
#include "base/win.h"
#include "helper/install.h"
#include "helper/win_token.h"

namespace helper {

const char* const HelperBinaryName = "telvix-helper.exe";

base::Result<std::string> CurrentUserPrincipal() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return base::fail(base::wrap("get current user token", base::Error(base::win::errorText(GetLastError()))));
  }
  auto sid = win::tokenUserSID(token);
  // Closed before the result is examined, so that both the failure and success paths release the
  // token.
  CloseHandle(token);
  if (!sid) {
    // This error is recognised by its exact text and passed on without the prefix; rewording it in
    // tokenUserSID would change what callers see.
    if (sid.error().message() == "user SID unavailable") return base::fail(sid.error());
    return base::fail(base::wrap("get current user token", sid.error()));
  }
  return sid;
}

HelperSearch NewPlatformHelperSearch() {
  HelperSearch s;
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) break;
    // A result equal to the buffer size means the path was cut off, so the buffer doubles and the
    // call is repeated. Starting from 260 it grows to 520, 1040 and so on up to 33280, where the
    // loop gives up and exeDir stays unset.
    if (n < buf.size()) {
      const std::filesystem::path exe(std::wstring(buf.data(), n));
      s.exeDir = base::utf8FromPath(exe.parent_path());
      break;
    }
    if (buf.size() >= 32768) break;
    buf.resize(buf.size() * 2);
  }
  if (const std::string pf = base::getEnv("ProgramFiles"); !pf.empty()) {
    s.installDirs = {base::utf8FromPath(base::pathFromUTF8(pf) / "Telvix" / "Helper"),
                     base::utf8FromPath(base::pathFromUTF8(pf) / "Telvix")};
  }
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  if (!ec) s.workDir = base::utf8FromPath(cwd);
  if (const std::string path = base::getEnv("PATH"); !path.empty()) s.pathDirs = base::split(path, ";");
  return s;
}

ElevatedLauncher NewPlatformElevatedLauncher() {
  return [](const std::string& program, const std::vector<std::string>& args) -> base::Result<void> {
    const std::wstring file = base::win::wide(program);
    // The arguments are joined without quoting, so none may contain a space; validPrincipal
    // ensures this for the principal of an installation.
    const std::wstring params = base::win::wide(base::join(args, " "));
    // Cleared first, so that a stale error from an earlier call is not reported as the cause of
    // this one.
    SetLastError(ERROR_SUCCESS);
    const auto rc = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"runas", file.c_str(), params.c_str(), nullptr, SW_SHOWNORMAL));
    // ShellExecuteW signals success with a value above 32. On failure the thread's last error is
    // preferred, and the returned value serves as the error code when none was set.
    if (rc > 32) return base::ok();
    DWORD err = GetLastError();
    if (err == ERROR_SUCCESS) err = static_cast<DWORD>(rc);
    return base::fail(base::win::errorText(err));
  };
}

}  // namespace helper
