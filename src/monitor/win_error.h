#pragma once

#include <cstdint>

#include "base/error.h"

namespace monitor {

// A Win32 error code carried by the errors of the Windows backends.
struct Win32Error {
  std::uint32_t code;
};

// The system's message for `code` (or "Win32 error N"), with Win32Error
// attached. Windows only.
base::Error win32Error(std::uint32_t code);

}  // namespace monitor
