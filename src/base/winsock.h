#pragma once

// Windows only: included by *_win.cpp files and nothing else.

// clang-format off
#include <winsock2.h>
// clang-format on

#include <string>

#include "base/error.h"

namespace base::win {

// Starts Winsock once per process (every socket call needs it); false when
// the system refused.
bool startWinsock();

// `what` with the calling thread's last Winsock error.
Error wsaError(const std::string& what);

// A socket closed when it goes out of scope.
struct Socket {
  SOCKET s = INVALID_SOCKET;
  Socket() = default;
  explicit Socket(SOCKET sock) : s(sock) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (s != INVALID_SOCKET) closesocket(s);
  }
};

}  // namespace base::win
