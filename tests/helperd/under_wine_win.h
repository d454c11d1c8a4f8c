#pragma once

// Windows tests only: whether this process runs under Wine, for the few
// checks of behaviour Wine does not implement (each says which).

#include <windows.h>

namespace helperd::testing {

inline bool runningUnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace helperd::testing
