/*
 * Listens on a Unix stream socket and hands out one connection object per client, together with
 * the uid the kernel reports for it. NewPlatformListener checks the folder, takes the lock file,
 * clears a dead socket and binds its own, then passes the descriptors to SocketListener, whose
 * Accept builds a SocketConn for each client. The sockets do not block: reads and writes are tried
 * first, and poll waits up to the deadline when they cannot proceed. Waits without a deadline end
 * through an eventfd that a context callback writes to.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

#include "helperd/platform.h"

namespace helperd {

namespace {

// Reads errno at the moment of the call, so the text has to be built before any cleanup that could
// overwrite it.
std::string errnoText(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Milliseconds left until `deadline`, for poll.
int msUntil(base::SteadyTime deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // The cast drops fractions, so less than one millisecond left already counts as expired.
  if (left.count() <= 0) return 0;
  // Capped so the value fits poll's int; waitFor loops, so 150 s left becomes waits of 60, 60 and
  // 30 s.
  return left.count() > 60'000 ? 60'000 : static_cast<int>(left.count());
}

// Owns the descriptor and closes it on destruction; copying is disabled because two owners would
// close the same number twice.
class SocketConn final : public Conn {
 public:
  SocketConn(int fd, Peer peer) : fd_(fd), peer_(std::move(peer)) {}
  ~SocketConn() override { ::close(fd_); }
  SocketConn(const SocketConn&) = delete;
  SocketConn& operator=(const SocketConn&) = delete;

  const Peer& peer() const override { return peer_; }

  // Returns 0 once the client has closed its side. The deadline matters only when nothing is
  // queued: bytes already received are returned even if it has passed.
  base::Result<std::size_t> read(char* buf, std::size_t len, base::SteadyTime deadline) override {
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, len, MSG_DONTWAIT);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return base::fail(errnoText("read"));
      if (auto r = waitFor(POLLIN, deadline); !r) return base::fail(r.error());
    }
  }

  // Blocks until the client hangs up or ctx ends, and calls gone only for a hangup. It polls
  // without receiving, so unread bytes stay in the socket.
  void watchHangup(const base::Context& ctx, const std::function<void()>& gone) override {
    const int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop < 0) {
      ctx.wait();
      return;
    }
    {
      // The inner scope ends the subscription before stop is closed; a callback still registered
      // after that could write to a reused descriptor number.
      const base::Subscription sub = ctx.onDone([stop] {
        const std::uint64_t one = 1;
        (void)!::write(stop, &one, sizeof one);
      });
      for (;;) {
        pollfd fds[2] = {{fd_, POLLRDHUP, 0}, {stop, POLLIN, 0}};
        const int rc = ::poll(fds, 2, -1);
        if (rc < 0 && errno == EINTR) continue;
        // When both descriptors are ready, the finished context wins and gone is not called.
        if (rc > 0 && fds[1].revents == 0 && (fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) gone();
        break;
      }
    }
    ::close(stop);
  }

  base::Result<void> writeAll(std::string_view data, base::SteadyTime deadline) override {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a write to a departed client into an EPIPE error; the default action of
      // SIGPIPE would end the whole process.
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        // The kernel may take only part of the data: if 4 of 10 bytes went out, the next turn
        // sends the other 6.
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return base::fail(errnoText("write"));
      if (auto r = waitFor(POLLOUT, deadline); !r) return base::fail(r.error());
    }
    return base::ok();
  }

 private:
  base::Result<void> waitFor(short events, base::SteadyTime deadline) {
    for (;;) {
      const int ms = msUntil(deadline);
      if (ms == 0) return base::fail("deadline exceeded");
      pollfd p{fd_, events, 0};
      const int rc = ::poll(&p, 1, ms);
      // A hangup or socket error also makes poll return a positive count; the caller's retried
      // recv or send then reports it.
      if (rc > 0) return base::ok();
      if (rc < 0 && errno != EINTR) return base::fail(errnoText("poll"));
    }
  }

  const int fd_;
  Peer peer_;
};

class SocketListener final : public Listener {
 public:
  SocketListener(int fd, int stop, int instance, std::string path, dev_t dev, ino_t ino)
      : fd_(fd), stop_(stop), instance_(instance), path_(std::move(path)), dev_(dev), ino_(ino) {}
  ~SocketListener() override {
    // Only our own socket is removed: whatever another service bound at
    // the path since (after someone removed ours) stays.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
    ::close(fd_);
    ::close(stop_);
    // Released last, once the socket is gone.
    ::close(instance_);
  }
  SocketListener(const SocketListener&) = delete;
  SocketListener& operator=(const SocketListener&) = delete;

  // The stop eventfd is shared by successive calls, so a wakeup can stem from an earlier call's
  // context; ctx.err() decides whether this call ends.
  base::Result<std::unique_ptr<Conn>> Accept(const base::Context& ctx) override {
    const int stopFd = stop_;
    const base::Subscription sub = ctx.onDone([stopFd] {
      const std::uint64_t one = 1;
      (void)!::write(stopFd, &one, sizeof one);
    });
    for (;;) {
      if (auto err = ctx.err()) return base::fail(*err);
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return base::fail(errnoText("poll"));
      }
      if (fds[1].revents != 0) {
        if (auto err = ctx.err()) return base::fail(*err);
        // Reading resets the counter to zero. Without it poll would return at once on each turn
        // and the loop would spin.
        std::uint64_t v = 0;
        (void)!::read(stop_, &v, sizeof v);  // left over from an earlier Accept
        continue;
      }
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c < 0) {
        // The client may be gone between poll and accept; that is no fault of the listener, so it
        // waits for the next one.
        if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
        return base::fail(errnoText("accept"));
      }
      ucred cred{};
      socklen_t len = sizeof cred;
      // The kernel supplies these credentials, not the client. A connection without them is
      // dropped, and Accept carries on.
      if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        ::close(c);
        continue;
      }
      // Uid 1000 gives the name "1000" without privilege; only uid 0 is privileged.
      Peer peer{std::to_string(cred.uid), cred.uid == 0};
      return std::unique_ptr<Conn>(std::make_unique<SocketConn>(c, std::move(peer)));
    }
  }

 private:
  const int fd_;
  const int stop_;
  const int instance_;
  const std::string path_;
  const dev_t dev_;
  const ino_t ino_;
};

std::string anotherInstance(const std::string& endpoint, const std::string& pid) {
  return "another telvix-helper is already serving " + endpoint + (pid.empty() ? "" : " (process " + pid + ")") +
         "; stop it first";
}

// One service per socket: a lock on a file beside it, held for as long as
// the listener lives, with the holder's process id inside for the message
// a second run gives. The descriptor, or the error.
base::Result<int> claimEndpoint(const std::string& endpoint) {
  const std::string file = endpoint + ".lock";
  // No O_TRUNC here: the file may hold the process id of a running holder, which the error message
  // needs. O_NOFOLLOW refuses a symbolic link at this path.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::fail(errnoText("open " + file));
  // The kernel drops the lock when the descriptor is closed, also when the process dies, so a
  // leftover file alone does not stop a new run.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // pread and close may change errno, so the reason for the failed lock is kept first.
    const int err = errno;
    char buf[32] = {};
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    ::close(fd);
    if (err != EWOULDBLOCK) {
      errno = err;
      return base::fail(errnoText("lock " + file));
    }
    std::string pid(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
    return base::fail(anotherInstance(endpoint, pid));
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Emptied before writing, as a shorter id would leave old digits behind: "87\n" over "4312\n"
  // would read "87\n2\n".
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    const std::string err = errnoText("write " + file);
    ::close(fd);
    return base::fail(err);
  }
  // The descriptor stays open and now belongs to the caller; closing it gives up the endpoint.
  return fd;
}

// Whether a server accepts connections on the socket at `addr`: one that
// does belongs to a service that did not take the lock (an older
// version); one that refuses was left behind by a run that ended without
// removing it.
bool socketLive(const sockaddr_un& addr) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  // EAGAIN means the server's queue of waiting connections is full, so there is a server.
  const bool live = rc == 0 || errno == EAGAIN || errno == EINPROGRESS;
  ::close(fd);
  return live;
}

}  // namespace

// The socket's folder belongs to root and only root may create files in
// it, so nobody can put a socket of their own in its place; the socket
// itself is open to every local user (0666), who are then told apart by
// SO_PEERCRED.
base::Result<std::unique_ptr<Listener>> NewPlatformListener(const std::string& endpoint, const std::string&) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must be shorter than sun_path so that a terminating zero from the cleared struct
  // remains.
  if (endpoint.empty() || endpoint.size() >= sizeof addr.sun_path)
    return base::fail("socket path too long: " + endpoint);
  std::memcpy(addr.sun_path, endpoint.data(), endpoint.size());

  const std::filesystem::path dir = std::filesystem::path(endpoint).parent_path();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::fail("create " + dir.string() + ": " + ec.message());
  struct stat st {};
  // lstat does not follow a symbolic link, so a link in place of the folder fails the S_ISDIR test
  // below.
  if (::lstat(dir.c_str(), &st) != 0) return base::fail(errnoText("stat " + dir.string()));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return base::fail(dir.string() + " is not a folder owned by the service's user");
  }
  // Only write access for group or others is taken away: 0775 becomes 0755, while a stricter 0700
  // stays as it is.
  if ((st.st_mode & 0022) != 0 && ::chmod(dir.c_str(), 0755) != 0)
    return base::fail(errnoText("chmod " + dir.string()));

  // Taken before the old socket is looked at, so two starting services cannot both judge it dead
  // and remove each other's.
  auto instance = claimEndpoint(endpoint);
  if (!instance) return base::fail(instance.error());
  // From here on, failures return through refuse, which also gives the lock back.
  auto refuse = [&](std::string err) {
    ::close(*instance);
    return base::fail(std::move(err));
  };
  // A socket left behind by an earlier run is replaced; a live one or
  // anything else is not ours to remove.
  if (::lstat(endpoint.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return refuse(endpoint + " exists and is not a socket");
    if (socketLive(addr)) return refuse(anotherInstance(endpoint, {}));
    ::unlink(endpoint.c_str());
  }

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return refuse(errnoText("socket"));
  // The mask makes bind create the socket without execute bits. It applies to the whole process,
  // so it is put back right after.
  const mode_t old = ::umask(0111);
  const int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  struct stat bound {};
  // listen comes last: clients are refused until the mode is set and the device and inode, which
  // the destructor compares, are recorded.
  if (rc != 0 || ::chmod(endpoint.c_str(), 0666) != 0 || ::lstat(endpoint.c_str(), &bound) != 0 ||
      ::listen(fd, 64) != 0) {
    const std::string err = errnoText("listen on " + endpoint);
    // If bind failed, whatever is at the path is not ours and stays.
    if (rc == 0) ::unlink(endpoint.c_str());
    ::close(fd);
    return refuse(err);
  }
  const int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop < 0) {
    const std::string err = errnoText("eventfd");
    ::unlink(endpoint.c_str());
    ::close(fd);
    return refuse(err);
  }
  return std::unique_ptr<Listener>(
      std::make_unique<SocketListener>(fd, stop, *instance, endpoint, bound.st_dev, bound.st_ino));
}

// Accepts a decimal uid. from_chars stops at the first other character, so "12a" ends early and is
// refused; 4294967295 is refused because it is the uid_t value -1, which names no user.
bool validPrincipal(std::string_view principal) {
  if (principal.empty() || principal.size() > 10) return false;
  unsigned long v = 0;
  const auto [end, ec] = std::from_chars(principal.data(), principal.data() + principal.size(), v);
  return ec == std::errc() && end == principal.data() + principal.size() && v < 0xFFFFFFFFul && principal[0] != '+';
}

}  // namespace helperd
