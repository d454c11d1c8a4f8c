#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "helperd/platform.h"

namespace helperd {

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// The kernel announces every committed nftables change to the members of
// the NFNLGRP_NFTABLES group; the content does not matter here, only that
// something changed, so each burst of messages is one call.
base::Result<void> WatchFirewall(const base::Context& ctx, const std::function<void()>& changed) {
  Fd sock{::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_NETFILTER)};
  if (sock.fd < 0) return base::fail(std::string("open netfilter netlink socket: ") + std::strerror(errno));
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  if (::bind(sock.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return base::fail(std::string("bind netfilter netlink socket: ") + std::strerror(errno));
  }
  const int group = NFNLGRP_NFTABLES;
  if (::setsockopt(sock.fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
    return base::fail(std::string("join the nftables event group: ") + std::strerror(errno));
  }
  // Lost messages (ENOBUFS) still mean "something changed".
  Fd stop{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  if (stop.fd < 0) return base::fail(std::string("create eventfd: ") + std::strerror(errno));
  const int stopFd = stop.fd;
  const base::Subscription sub = ctx.onDone([stopFd] {
    const std::uint64_t one = 1;
    (void)!::write(stopFd, &one, sizeof one);
  });

  std::vector<char> buf(64 * 1024);
  for (;;) {
    pollfd fds[2] = {{sock.fd, POLLIN, 0}, {stop.fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return base::fail(std::string("wait for nftables events: ") + std::strerror(errno));
    }
    if (fds[1].revents != 0 || ctx.done()) return base::ok();
    bool any = false;
    for (;;) {
      const ssize_t n = ::recv(sock.fd, buf.data(), buf.size(), 0);
      if (n > 0 || (n < 0 && errno == ENOBUFS)) {
        any = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    if (any) changed();
  }
}

}  // namespace helperd
