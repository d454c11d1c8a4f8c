#pragma once

// Windows only: a Service Control Manager handle closed with its owner.

#include <windows.h>

namespace helperd::win {

struct ScHandle {
  SC_HANDLE h = nullptr;
  explicit ScHandle(SC_HANDLE v = nullptr) : h(v) {}
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  ~ScHandle() {
    if (h != nullptr) CloseServiceHandle(h);
  }
};

}  // namespace helperd::win
