#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

#include "monitor/events/linux.h"

namespace monitor::events {
namespace {

std::string errnoText(const char* what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

// Whether a batch of kernel messages holds a change worth a check. Wireless
// drivers report signal and scan events as link messages carrying
// IFLA_WIRELESS; they change nothing a VPN depends on.
bool relevant(const char* buf, std::size_t len) {
  bool any = false;
  for (auto* h = reinterpret_cast<const nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
    switch (h->nlmsg_type) {
      case RTM_NEWLINK: {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) break;
        const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
        auto attrLen = static_cast<int>(IFLA_PAYLOAD(h));
        bool wireless = false;
        for (auto* a = IFLA_RTA(info); RTA_OK(a, attrLen); a = RTA_NEXT(a, attrLen)) {
          if (a->rta_type == IFLA_WIRELESS) wireless = true;
        }
        if (!wireless) any = true;
        break;
      }
      case RTM_DELLINK:
      case RTM_NEWADDR:
      case RTM_DELADDR:
        any = true;
        break;
      default:
        break;
    }
  }
  return any;
}

// Link and address changes from the kernel's routing socket, read on a
// thread of its own that sleeps in poll until the kernel or Stop wakes it.
class NetlinkSource final : public Source {
 public:
  ~NetlinkSource() override { Stop(); }

  base::Result<void> Start(std::function<void()> changed, std::function<void(const base::Error&)> broken) override {
    sock_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (sock_ < 0) return base::fail(errnoText("open routing socket", errno));
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (::bind(sock_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      const int err = errno;
      closeAll();
      return base::fail(errnoText("join link and address groups", err));
    }
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) {
      const int err = errno;
      closeAll();
      return base::fail(errnoText("create wake-up descriptor", err));
    }
    thread_ = std::thread([this, changed = std::move(changed), broken = std::move(broken)] { loop(changed, broken); });
    return base::ok();
  }

  void Stop() override {
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
      thread_.join();
    }
    closeAll();
  }

 private:
  void loop(const std::function<void()>& changed, const std::function<void(const base::Error&)>& broken) {
    alignas(nlmsghdr) std::array<char, 16384> buf;
    for (;;) {
      pollfd fds[2] = {{sock_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        broken(base::Error(errnoText("wait for routing messages", errno)));
        return;
      }
      if (fds[1].revents != 0) return;
      bool notice = false;
      for (;;) {
        sockaddr_nl from{};
        socklen_t fromLen = sizeof from;
        const ssize_t n = ::recvfrom(sock_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN || errno == EWOULDBLOCK) break;
          // The kernel dropped messages for want of room: something
          // changed, and what it was is lost, so check.
          if (errno == ENOBUFS) {
            notice = true;
            continue;
          }
          broken(base::Error(errnoText("read routing messages", errno)));
          return;
        }
        // Only the kernel speaks for the network's state.
        if (from.nl_pid != 0) continue;
        if (relevant(buf.data(), static_cast<std::size_t>(n))) notice = true;
      }
      if (notice) changed();
    }
  }

  void closeAll() {
    if (sock_ >= 0) ::close(sock_);
    if (wake_ >= 0) ::close(wake_);
    sock_ = wake_ = -1;
  }

  int sock_ = -1;
  int wake_ = -1;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Source> NewNetlinkSource() {
  return std::make_unique<NetlinkSource>();
}

}  // namespace monitor::events
