/*
 * Finds the running program's path on Windows, enlarging the buffer until the path fits.
 */
#include <windows.h>

#include <string>

#include "update/files.h"

namespace update {

base::Result<std::filesystem::path> readExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return base::fail("GetModuleFileNameW: Windows error " + std::to_string(GetLastError()));
    // A cut-off path returns the full buffer size, so only a smaller count is complete. Sizes
    // double from 260 up to 33280.
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf);
    }
    if (buf.size() >= 32768) return base::fail("GetModuleFileNameW: path too long");
    buf.resize(buf.size() * 2);
  }
}

}  // namespace update
