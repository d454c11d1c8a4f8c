#pragma once

#include <filesystem>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "base/fs.h"
#include "base/text.h"

namespace testsupport {

// The build folder (build/PRESET) whose programs a test starts: ctest
// passes it as TELVIX_TEST_BINARY_DIR; a test program started by hand finds
// it from its own place, build/PRESET/tests/PROGRAM.
inline std::filesystem::path buildDir() {
  if (const std::string dir = base::getEnv("TELVIX_TEST_BINARY_DIR"); !dir.empty()) return base::pathFromUTF8(dir);
#if defined(_WIN32)
  wchar_t self[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  return std::filesystem::path(std::wstring(self, n)).parent_path().parent_path();
#else
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
#endif
}

}  // namespace testsupport
