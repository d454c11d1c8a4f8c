/*
 * Builds the error from the message text and keeps the raw code as its detail.
 */
#include "base/win.h"

#include <windows.h>

#include "monitor/win_error.h"

namespace monitor {

base::Error win32Error(std::uint32_t code) {
  return base::Error::withDetail(base::win::errorText(code), Win32Error{code});
}

}  // namespace monitor
