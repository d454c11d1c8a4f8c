#include <windows.h>

#include "base/fs.h"
#include "base/random.h"
#include "base/text.h"
#include "base/win.h"

namespace base {
namespace {

std::string winError(DWORD code) {
  return "Windows error " + std::to_string(code);
}

}  // namespace

std::string getEnv(const std::string& name) {
  const std::wstring w = win::wide(name);
  DWORD n = GetEnvironmentVariableW(w.c_str(), nullptr, 0);
  if (n == 0) return {};
  std::wstring buf(n, L'\0');
  n = GetEnvironmentVariableW(w.c_str(), buf.data(), n);
  buf.resize(n);
  return win::utf8(buf);
}

Result<void> writeFileAtomic(const std::filesystem::path& path, std::string_view data, bool) {
  std::uint64_t r = 0;
  (void)secureRandom(&r, sizeof r);
  std::filesystem::path tmp = path;
  tmp += L".tmp-" + std::to_wstring(r);
  const std::string target = utf8FromPath(path);
  HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail("create temporary file for " + target + ": " + winError(GetLastError()));
  auto failWith = [&](const std::string& what) {
    const std::string msg = what + ": " + winError(GetLastError());
    CloseHandle(h);
    DeleteFileW(tmp.c_str());
    return fail(msg);
  };
  std::size_t done = 0;
  while (done < data.size()) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
    if (!WriteFile(h, data.data() + done, chunk, &n, nullptr)) return failWith("write temporary file");
    done += n;
  }
  if (!FlushFileBuffers(h)) return failWith("sync temporary file");
  CloseHandle(h);
  if (!MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const std::string msg = "rename temporary file to " + target + ": " + winError(GetLastError());
    DeleteFileW(tmp.c_str());
    return fail(msg);
  }
  return ok();
}

}  // namespace base
