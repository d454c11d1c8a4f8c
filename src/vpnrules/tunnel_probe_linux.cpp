/*
 * Reads a network interface's packet counters, addresses and routes from the Linux kernel and
 * sends probes out through it. Counters come from the proc file system, addresses from getifaddrs
 * and routes from a netlink dump. Nothing is kept between calls: each one opens what it needs and
 * closes it again. Sending a probe does not wait for the answer, which shows up only as a change
 * in the received counters read later.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/text.h"
#include "vpnrules/datapath.h"
#include "vpnrules/tunnel_probe.h"

namespace vpnrules {
namespace {

// Owns one descriptor and closes it on every way out of a function. Copying is deleted because two
// owners would close the same number twice.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads errno, so it must run before another call can change it. In a return statement it does:
// the error is built before a local Fd closes its socket.
base::Error errnoError(const std::string& what) {
  return base::Error(what + ": " + std::strerror(errno));
}

// The counters as the kernel reports them for the calling thread's network
// namespace (/sys may show another one, /proc/thread-self/net never does).
std::string readNetDev() {
  // The first path that opens wins. An empty result means that no counters could be read, which
  // readInterfaceCounters reports as an error and not as a missing interface.
  for (const char* path : {"/proc/thread-self/net/dev", "/proc/self/net/dev"}) {
    std::ifstream in(path);
    if (!in) continue;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  return {};
}

base::IPPrefix prefixOf(const sockaddr* addr, const sockaddr* mask) {
  base::IPPrefix p;
  auto countBits = [](const std::uint8_t* b, std::size_t n) {
    int bits = 0;
    for (std::size_t i = 0; i < n; ++i) bits += __builtin_popcount(b[i]);
    return bits;
  };
  if (addr->sa_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(addr);
    p.addr.is4 = true;
    std::memcpy(p.addr.bytes.data(), &a->sin_addr, 4);
    p.bits = 32;
    if (mask != nullptr) {
      const auto* m = reinterpret_cast<const sockaddr_in*>(mask);
      p.bits = countBits(reinterpret_cast<const std::uint8_t*>(&m->sin_addr), 4);
    }
  } else {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(addr);
    std::memcpy(p.addr.bytes.data(), &a->sin6_addr, 16);
    p.bits = 128;
    if (mask != nullptr) {
      const auto* m = reinterpret_cast<const sockaddr_in6*>(mask);
      p.bits = countBits(reinterpret_cast<const std::uint8_t*>(&m->sin6_addr), 16);
    }
  }
  return p;
}

bool linkLocal(const base::IPAddr& a) {
  // Matches fe80::/10: 0xc0 keeps the top two bits of the second byte, so 0x80 to 0xbf match and
  // 0xc0 does not.
  return !a.is4 && a.bytes[0] == 0xfe && (a.bytes[1] & 0xc0) == 0x80;
}

// Every unicast route through the interface, of every table.
base::Result<std::vector<base::IPPrefix>> routesThrough(unsigned ifindex) {
  // The kernel is asked for its whole route list, and the choice by interface is made here,
  // message by message.
  Fd sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (sock.fd < 0) return base::fail(errnoError("open routing socket"));
  struct {
    nlmsghdr h;
    rtmsg r;
  } req{};
  req.h.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  req.h.nlmsg_type = RTM_GETROUTE;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.h.nlmsg_seq = 1;
  // No family is named, so one dump brings IPv4 and IPv6 routes together.
  req.r.rtm_family = AF_UNSPEC;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock.fd, &req, req.h.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return base::fail(errnoError("ask for routes"));
  }
  std::vector<base::IPPrefix> out;
  // Aligned because the message headers are read in place from this buffer.
  alignas(nlmsghdr) std::array<char, 32768> buf;
  // A dump may take several datagrams, and only NLMSG_DONE ends it; stopping after the first could
  // lose routes.
  for (;;) {
    const ssize_t n = ::recv(sock.fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(errnoError("read routes"));
    }
    std::size_t len = static_cast<std::size_t>(n);
    for (auto* h = reinterpret_cast<const nlmsghdr*>(buf.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_DONE) return out;
      if (h->nlmsg_type == NLMSG_ERROR) return base::fail("read routes: the kernel refused the request");
      if (h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) continue;
      const auto* r = static_cast<const rtmsg*>(NLMSG_DATA(h));
      // Leaves out the local and broadcast entries that the kernel keeps for the interface's own
      // addresses; they do not lead to the peer.
      if (r->rtm_type != RTN_UNICAST || (r->rtm_family != AF_INET && r->rtm_family != AF_INET6)) continue;
      base::IPPrefix p;
      p.addr.is4 = r->rtm_family == AF_INET;
      // A default route has length 0 and usually carries no RTA_DST, so the loop below may leave
      // its address untouched.
      p.bits = r->rtm_dst_len;
      bool through = false;
      auto attrLen = static_cast<int>(RTM_PAYLOAD(h));
      for (auto* a = RTM_RTA(r); RTA_OK(a, attrLen); a = RTA_NEXT(a, attrLen)) {
        if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= sizeof(int)) {
          int oif = 0;
          std::memcpy(&oif, RTA_DATA(a), sizeof oif);
          through = static_cast<unsigned>(oif) == ifindex;
        } else if (a->rta_type == RTA_DST) {
          const std::size_t size = p.addr.is4 ? 4 : 16;
          if (RTA_PAYLOAD(a) >= size) std::memcpy(p.addr.bytes.data(), RTA_DATA(a), size);
        }
      }
      // Judged only after all attributes are read, since the interface and the destination are
      // separate attributes.
      if (through && !linkLocal(p.addr)) out.push_back(p);
    }
  }
}

}  // namespace

base::Result<std::optional<InterfaceCounters>> readInterfaceCounters(const std::string& ifname) {
  const std::string text = readNetDev();
  if (text.empty()) return base::fail("read interface counters: /proc/self/net/dev is not readable");
  for (const auto& raw : base::split(text, "\n")) {
    const std::string_view line = base::trimSpace(raw);
    const std::size_t colon = line.find(':');
    // The whole name before the colon must match, so "tun1" does not pick up "tun10"; the heading
    // lines have no colon and drop out.
    if (colon == std::string_view::npos || line.substr(0, colon) != ifname) continue;
    std::istringstream in{std::string(line.substr(colon + 1))};
    // Ten numbers reach just to the sent packets: the eight received fields take indexes 0 to 7,
    // sent bytes 8 and sent packets 9.
    std::array<std::uint64_t, 10> v{};
    for (auto& x : v) {
      if (!(in >> x)) return base::fail("read interface counters: unexpected format for " + ifname);
    }
    // rx: bytes packets errs drop fifo frame compressed multicast; tx: bytes packets
    return std::optional<InterfaceCounters>{InterfaceCounters{v[1], v[2], v[9]}};
  }
  // A missing interface is a success with an empty value, so callers can tell it from a failed
  // read.
  return std::optional<InterfaceCounters>{};
}

base::Result<InterfaceRouting> readInterfaceRouting(const std::string& ifname) {
  // Routes name their interface by number, so the index is looked up first; an unknown name ends
  // here.
  const unsigned index = ::if_nametoindex(ifname.c_str());
  if (index == 0) return base::fail(errnoError("interface " + ifname));
  InterfaceRouting out;
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return base::fail(errnoError("list addresses"));
  for (const ifaddrs* i = head; i != nullptr; i = i->ifa_next) {
    // getifaddrs may list an interface entry without an address, which must be skipped before its
    // family is read.
    if (i->ifa_name == nullptr || ifname != i->ifa_name || i->ifa_addr == nullptr) continue;
    if (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6) continue;
    base::IPPrefix p = prefixOf(i->ifa_addr, i->ifa_netmask);
    if (!linkLocal(p.addr)) out.addresses.push_back(p);
  }
  ::freeifaddrs(head);
  auto routes = routesThrough(index);
  if (!routes) return base::fail(routes.error());
  out.routed = std::move(*routes);
  return out;
}

base::Result<void> sendTunnelProbe(const std::string& ifname, const base::IPAddr& target) {
  // The socket family, the hop option and the address structure all follow from this one form, so
  // they agree.
  const base::IPAddr to = target.unmap();
  Fd sock(::socket(to.is4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.fd < 0) return base::fail(errnoError("open probe socket"));
  // Ties the datagram to this interface; otherwise the routing tables might send it out through
  // another one.
  if (::setsockopt(sock.fd, SOL_SOCKET, SO_BINDTODEVICE, ifname.c_str(), static_cast<socklen_t>(ifname.size())) != 0) {
    return base::fail(errnoError("bind probe to " + ifname));
  }
  const int hops = 1;
  const int rc = to.is4 ? ::setsockopt(sock.fd, IPPROTO_IP, IP_TTL, &hops, sizeof hops)
                        : ::setsockopt(sock.fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hops, sizeof hops);
  if (rc != 0) return base::fail(errnoError("limit probe hops"));
  // The port traceroute starts at: nothing listens there, so a server that
  // is the target answers "port unreachable".
  constexpr std::uint16_t kPort = 33434;
  const char payload[1] = {0};
  ssize_t sent = -1;
  if (to.is4) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    std::memcpy(&a.sin_addr, to.bytes.data(), 4);
    // With MSG_DONTWAIT a full send queue gives an error instead of holding up the caller.
    sent = ::sendto(sock.fd, payload, sizeof payload, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(kPort);
    std::memcpy(&a.sin6_addr, to.bytes.data(), 16);
    sent = ::sendto(sock.fd, payload, sizeof payload, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (sent < 0) return base::fail(errnoError("send probe through " + ifname + " to " + to.str()));
  return base::ok();
}

}  // namespace vpnrules
