/*
 * Opens connections to the helper's Unix domain socket and wraps each one as a blocking byte
 * stream. DialContext works out the expected user id, then loops: it checks the context, inspects
 * the socket file, connects and compares the peer's user id. The Fd guard owns the descriptor
 * during these steps, so every early return closes it. Once both identity checks pass, ownership
 * moves to a SocketConn, which keeps the descriptor until it is destroyed.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <utility>

#include "helper/dialer.h"

namespace helper {

namespace {

std::string errnoText(int err) {
  return std::strerror(err);
}

class SocketConn final : public Conn {
 public:
  explicit SocketConn(int fd) : fd_(fd) {}
  ~SocketConn() override { ::close(fd_); }

  // Zero is the end of the stream, which is also what a blocked reader gets after close() has shut
  // the socket down.
  base::Result<std::size_t> read(char* buf, std::size_t len) override {
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, len, 0);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      return base::fail("read: " + errnoText(errno));
    }
  }

  base::Result<std::size_t> write(const char* buf, std::size_t len) override {
    for (;;) {
      // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE that would end
      // the process. The count returned may be smaller than len, so a caller must send the rest
      // itself.
      const ssize_t n = ::send(fd_, buf, len, MSG_NOSIGNAL);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      return base::fail("write: " + errnoText(errno));
    }
  }

  // shutdown wakes a thread blocked in recv or send on this socket; the
  // descriptor itself stays valid until the last user has let go.
  void close() override {
    if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  // Closed only in the destructor: if close() released the number, the kernel could give it to
  // another file while a thread still reads or writes here.
  const int fd_;
  std::atomic<bool> closed_{false};
};

base::Result<uid_t> parseUID(const std::string& text) {
  if (text.empty()) return uid_t{0};
  unsigned long v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be a number: for "1000x" parsing stops at the x, before the end, and
  // fails. A minus sign is refused too, because v is unsigned.
  if (ec != std::errc() || end != text.data() + text.size() || v > static_cast<unsigned long>(static_cast<uid_t>(-1))) {
    return base::fail("invalid expected helper user " + text);
  }
  return static_cast<uid_t>(v);
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

}  // namespace

std::string PrivilegedPrincipal() {
  return "0";
}

base::Result<std::shared_ptr<Conn>> UnixSocketDialer::DialContext(const base::Context& ctx) {
  auto fail = [this](const std::string& why) { return base::fail("open " + Path + ": " + why); };
  auto expected = parseUID(ExpectedServer);
  if (!expected) return base::fail(expected.error());

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The strict bound keeps one zero byte after the path; addr starts zeroed, so the copy needs no
  // terminator of its own.
  if (Path.empty() || Path.size() >= sizeof addr.sun_path) return fail("socket path too long");
  std::memcpy(addr.sun_path, Path.data(), Path.size());

  for (;;) {
    if (auto err = ctx.err()) return base::fail(*err);

    // Only a socket that the helper's account created is trusted: a file
    // anyone else could have put there might be an impostor collecting the
    // secrets of tunnel requests.
    struct stat st {};
    // lstat judges the name itself, so a symbolic link is refused as not being a socket, whatever
    // it points to.
    if (::lstat(Path.c_str(), &st) != 0) return fail(errnoText(errno));
    if (!S_ISSOCK(st.st_mode)) return fail("not a socket");
    if (st.st_uid != *expected) {
      return fail("socket is owned by user " + std::to_string(st.st_uid) + ", not by the helper's user " +
                  std::to_string(*expected));
    }

    // Non-blocking, so that a full listen queue shows up as EAGAIN and the context is consulted,
    // instead of connect hanging beyond its reach.
    Fd sock{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
    if (sock.fd < 0) return fail(errnoText(errno));
    int rc = 0;
    do {
      rc = ::connect(sock.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      // A full listen queue is the helper being busy: try again shortly,
      // for as long as the caller waits.
      if (errno == EAGAIN) {
        if (ctx.waitFor(std::chrono::milliseconds(10))) return base::fail(*ctx.err());
        // The guard closes this socket, and the next round repeats the file checks with a new one.
        continue;
      }
      return fail(errnoText(errno));
    }

    ucred cred{};
    socklen_t credLen = sizeof cred;
    // The file check looked at the path before connecting; this one asks the kernel who is at the
    // other end of the actual connection.
    if (::getsockopt(sock.fd, SOL_SOCKET, SO_PEERCRED, &cred, &credLen) != 0) return fail(errnoText(errno));
    if (cred.uid != *expected) {
      return fail("peer runs as user " + std::to_string(cred.uid) + ", not as the helper's user " +
                  std::to_string(*expected));
    }

    // SocketConn expects blocking calls: with O_NONBLOCK left on, a read with no data yet would
    // fail with EAGAIN.
    const int flags = ::fcntl(sock.fd, F_GETFL);
    if (flags < 0 || ::fcntl(sock.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(errnoText(errno));
    return std::shared_ptr<Conn>(std::make_shared<SocketConn>(sock.release()));
  }
}

std::shared_ptr<Dialer> NewPlatformDialer(std::string path, std::string expectedServer) {
  return std::make_shared<UnixSocketDialer>(std::move(path), std::move(expectedServer));
}

}  // namespace helper
