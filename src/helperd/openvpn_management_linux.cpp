/*
 * Connects to OpenVPN's management interface over a Unix stream socket and wraps the descriptor as
 * a ManagementConn. The OpenVPNManagement thread dials, then blocks in read while other threads
 * may write commands. Shutting the socket down ends that read, and the descriptor is closed only
 * with the object.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "helperd/openvpn_management.h"

namespace helperd {
namespace {

class UnixConn final : public ManagementConn {
 public:
  explicit UnixConn(int fd) : fd_(fd) {}
  ~UnixConn() override { ::close(fd_); }

  base::Result<std::size_t> read(char* buf, std::size_t len) override {
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, len, 0);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return base::fail(std::string("read management interface: ") + std::strerror(errno));
    }
  }

  base::Result<void> write(std::string_view data) override {
    while (!data.empty()) {
      // May take only part of the data, so the loop sends the rest. MSG_NOSIGNAL makes a closed
      // peer an EPIPE error instead of a SIGPIPE.
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return base::fail(std::string("write management interface: ") + std::strerror(errno));
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return base::ok();
  }

  void shutdown() override { ::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_;
};

}  // namespace

base::Result<std::unique_ptr<ManagementConn>> DialManagement(const ManagementAddress& addr) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // Leaves room for the zero byte from sa{}: of Linux's 108-byte sun_path, a path may fill 107.
  if (addr.unixPath.empty() || addr.unixPath.size() >= sizeof sa.sun_path) {
    return base::fail("management socket path is empty or too long");
  }
  std::memcpy(sa.sun_path, addr.unixPath.data(), addr.unixPath.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::fail(std::string("open management socket: ") + std::strerror(errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    // Kept for the message, since close may change errno.
    const int err = errno;
    ::close(fd);
    return base::fail("connect " + addr.unixPath + ": " + std::strerror(err));
  }
  return std::unique_ptr<ManagementConn>(std::make_unique<UnixConn>(fd));
}

}  // namespace helperd
