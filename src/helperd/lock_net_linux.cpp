#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fs.h"
#include "helperd/lock_dns.h"
#include "helperd/platform.h"

namespace helperd {

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

base::Error sysError(std::string_view what) {
  return base::Error(std::string(what) + ": " + std::strerror(errno));
}

// Reads whatever is queued; true when anything was.
bool drain(int fd, std::vector<char>& buf) {
  bool any = false;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0 || (n < 0 && errno == ENOBUFS)) {
      any = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return any;
  }
}

}  // namespace

std::vector<base::IPAddr> SystemResolvers() {
  return ResolversFromFiles([](std::string_view file) -> std::optional<std::string> {
    auto text = base::readFile(std::filesystem::path(file));
    if (!text) return std::nullopt;
    return std::move(*text);
  });
}

// Interfaces and addresses through rtnetlink; the resolver files through
// inotify on their folders, since they are replaced by renames rather than
// written in place.
base::Result<void> WatchNetwork(const base::Context& ctx, const std::function<void()>& changed) {
  Fd rt{::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE)};
  if (rt.fd < 0) return base::fail(sysError("open rtnetlink socket"));
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(rt.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return base::fail(sysError("bind rtnetlink socket"));
  }
  Fd files{::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)};
  if (files.fd < 0) return base::fail(sysError("inotify"));
  for (const char* dir : {"/etc", "/run/systemd/resolve"}) {
    // A folder that does not exist has nothing to watch.
    (void)::inotify_add_watch(files.fd, dir, IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE);
  }
  Fd stop{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  if (stop.fd < 0) return base::fail(sysError("eventfd"));
  const int stopFd = stop.fd;
  const base::Subscription sub = ctx.onDone([stopFd] {
    const std::uint64_t one = 1;
    (void)!::write(stopFd, &one, sizeof one);
  });
  std::vector<char> buf(64 * 1024);
  for (;;) {
    pollfd fds[3] = {{rt.fd, POLLIN, 0}, {files.fd, POLLIN, 0}, {stop.fd, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return base::fail(sysError("wait for network events"));
    }
    if (fds[2].revents != 0 || ctx.done()) return base::ok();
    bool any = drain(rt.fd, buf);
    // Any event in /etc may be resolv.conf; the check that follows is
    // cheap and changes nothing when the servers are the same.
    any = drain(files.fd, buf) || any;
    if (any) changed();
  }
}

}  // namespace helperd
