#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "helperd/run_notify.h"

namespace helperd {

SystemdNotifier SystemdNotifier::FromEnvironment() {
  const char* v = std::getenv("NOTIFY_SOCKET");
  std::string address = v != nullptr ? v : "";
  ::unsetenv("NOTIFY_SOCKET");
  return SystemdNotifier(std::move(address));
}

base::Result<void> SystemdNotifier::Notify(std::string_view state) const {
  if (address_.empty()) return base::ok();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if ((address_[0] != '/' && address_[0] != '@') || address_.size() < 2 || address_.size() > sizeof addr.sun_path) {
    return base::fail("notify systemd: unusable NOTIFY_SOCKET " + address_);
  }
  std::memcpy(addr.sun_path, address_.data(), address_.size());
  // An abstract name starts with a zero byte and is exactly as long as
  // given; a path is ended by its zero byte.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());
  if (address_[0] == '@') {
    addr.sun_path[0] = '\0';
  } else if (address_.size() < sizeof addr.sun_path) {
    ++len;
  }
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::fail(std::string("notify systemd: socket: ") + std::strerror(errno));
  // The manager reads the sender's credentials from the socket itself.
  const ssize_t n =
      ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), len);
  const int err = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(state.size())) {
    return base::fail("notify systemd: send to " + address_ + ": " + std::strerror(n < 0 ? err : EMSGSIZE));
  }
  return base::ok();
}

}  // namespace helperd
