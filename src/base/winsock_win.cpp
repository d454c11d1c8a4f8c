/*
 * Starts Winsock 2.2 once under std::call_once, so later and concurrent callers get the first
 * outcome, and words socket errors through errorText.
 */
#include "base/win.h"

#include <mutex>

#include "base/winsock.h"

namespace base::win {

bool startWinsock() {
  static std::once_flag once;
  static bool started = false;
  std::call_once(once, [] {
    WSADATA data;
    started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  });
  return started;
}

Error wsaError(const std::string& what) {
  return Error(what + ": " + errorText(static_cast<std::uint32_t>(WSAGetLastError())));
}

}  // namespace base::win
