// The network lock, proven on real kernels: network namespaces of the
// test's own joined by veth links, the real telvix-helper serving in the
// client's namespace, and every probe looked for on the peer it was sent
// to (a packet capture there), never inferred from the sender. Internet
// addresses are documentation ranges that exist only inside these
// namespaces; nothing leaves the machine. Needs root.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>
#include <thread>

#include "base/fs.h"
#include "base/process.h"
#include "base/text.h"
#include "helperd/store.h"
#include "support/build_dir.h"
#include "support/netns_linux.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;

namespace {

using testsupport::buildDir;
using testsupport::sh;

struct Fd {
  // -1 means no descriptor. Default and moved-from objects hold it, and the destructor then closes
  // nothing.
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  // Swaps instead of closing: the descriptor held here before moves into `o` and is closed when
  // `o` is destroyed.
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Creates a socket inside the namespace `ns` (a /run/netns path): the
// socket stays in that namespace whichever thread uses it later.
Fd socketIn(const std::string& ns, int domain, int type, int proto, const std::string& bindIf = {}) {
  // Stays -1 when the namespace cannot be entered or the socket cannot be made, so callers get an
  // Fd that holds nothing.
  int out = -1;
  // setns() with CLONE_NEWNET moves just the calling thread. A short-lived thread enters the
  // namespace and the caller's thread stays where it was; the join makes `out` ready to read.
  std::thread([&] {
    const int nsfd = ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0) return;
    ::close(nsfd);
    out = ::socket(domain, type | SOCK_CLOEXEC, proto);
    // A packet socket hears all interfaces of its namespace until it is bound to one, so a capture
    // names its interface here.
    if (out >= 0 && !bindIf.empty()) {
      sockaddr_ll ll{};
      ll.sll_family = AF_PACKET;
      ll.sll_protocol = htons(ETH_P_ALL);
      ll.sll_ifindex = static_cast<int>(::if_nametoindex(bindIf.c_str()));
      // if_nametoindex gives 0 for an unknown name, and binding to index 0 would mean any
      // interface. That counts as a failure, so a capture never listens more widely than asked.
      if (ll.sll_ifindex == 0 || ::bind(out, reinterpret_cast<sockaddr*>(&ll), sizeof ll) != 0) {
        ::close(out);
        out = -1;
      }
    }
  }).join();
  return Fd(out);
}

enum Proto { UDP, TCP, ICMP };
enum Family { V4, V6 };

// What a capture saw arrive: family, transport, destination address and
// destination port (the echo identifier for ICMP).
struct Seen {
  Family family;
  Proto proto;
  std::string dst;
  int port;
  // Lets Seen live in a std::set. All four fields take part, so repeats of the same packet, such
  // as a retransmitted SYN, merge into one entry.
  bool operator<(const Seen& o) const {
    return std::tie(family, proto, dst, port) < std::tie(o.family, o.proto, o.dst, o.port);
  }
};

// Everything that arrives on one peer's interface.
class Capture {
 public:
  // Non-blocking, so that drain() can read until the queue is empty and return. Check ok() before
  // use, since a failed socket leaves the descriptor at -1.
  Capture(const std::string& ns, const std::string& ifname)
      : fd_(socketIn(ns, AF_PACKET, SOCK_RAW | SOCK_NONBLOCK, htons(ETH_P_ALL), ifname)) {}
  bool ok() const { return fd_.fd >= 0; }

  // Takes everything queued since the last call, so it serves both to read a result and to throw
  // away leftovers before a new row.
  std::set<Seen> drain() {
    std::set<Seen> out;
    unsigned char buf[2048];
    for (;;) {
      sockaddr_ll from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) break;
      // A packet socket also sees what its own side sends; those frames are skipped, so just
      // arrivals count. 14 is the Ethernet header: two 6-byte addresses and a 2-byte type, which
      // sits at offset 12.
      if (from.sll_pkttype == PACKET_OUTGOING || n < 14) continue;
      parse(buf + 14, static_cast<std::size_t>(n - 14), ntohs(*reinterpret_cast<const std::uint16_t*>(buf + 12)), out);
    }
    return out;
  }

 private:
  // Records UDP and TCP packets and echo requests, and ignores the rest, such as neighbour
  // discovery and echo replies. Those would otherwise show up as traffic that no probe sent.
  static void parse(const unsigned char* p, std::size_t n, std::uint16_t ethertype, std::set<Seen>& out) {
    char text[INET6_ADDRSTRLEN];
    if (ethertype == ETH_P_IP && n >= 20) {
      // The low four bits give the IPv4 header length in 32-bit words: a first byte of 0x45 means
      // 5 * 4 = 20 bytes. Reading it from the packet keeps the offsets right when options are
      // present.
      const std::size_t ihl = (p[0] & 0x0f) * 4u;
      // Eight transport bytes cover both the ports (bytes 0 to 3) and the echo identifier (bytes 4
      // and 5), so the reads below stay inside the packet.
      if (n < ihl + 8) return;
      ::inet_ntop(AF_INET, p + 16, text, sizeof text);
      const unsigned char* l4 = p + ihl;
      if (p[9] == IPPROTO_UDP || p[9] == IPPROTO_TCP) {
        // The destination port is big-endian in bytes 2 and 3: 0x01 and 0xBB give 443.
        out.insert({V4, p[9] == IPPROTO_UDP ? UDP : TCP, text, (l4[2] << 8) | l4[3]});
      } else if (p[9] == IPPROTO_ICMP && l4[0] == ICMP_ECHO) {
        out.insert({V4, ICMP, text, (l4[4] << 8) | l4[5]});
      }
    } else if (ethertype == ETH_P_IPV6 && n >= 48) {
      ::inet_ntop(AF_INET6, p + 24, text, sizeof text);
      // The IPv6 header is a fixed 40 bytes, which with 8 transport bytes makes the 48 required
      // above. Extension headers are not followed, so a packet carrying one is not recorded.
      const unsigned char* l4 = p + 40;
      if (p[6] == IPPROTO_UDP || p[6] == IPPROTO_TCP) {
        out.insert({V6, p[6] == IPPROTO_UDP ? UDP : TCP, text, (l4[2] << 8) | l4[3]});
      } else if (p[6] == IPPROTO_ICMPV6 && l4[0] == ICMP6_ECHO_REQUEST) {
        out.insert({V6, ICMP, text, (l4[4] << 8) | l4[5]});
      }
    }
  }

  Fd fd_;
};

// The values index the tables in address(), so a change of order here must be made there too.
enum Target { VPN, INTERNET, LAN };

struct Probe {
  const char* name;
  Target target;
  Proto proto;
  int port;  // the ICMP rows use their own echo identifiers
};

// Every probe is sent over IPv4 and over IPv6.
const Probe kProbes[] = {
    {"vpn udp/1194", VPN, UDP, 1194},
    {"vpn tcp/1194", VPN, TCP, 1194},
    {"vpn icmp", VPN, ICMP, 0},
    {"internet udp/5000", INTERNET, UDP, 5000},
    {"internet tcp/443", INTERNET, TCP, 443},
    {"internet icmp", INTERNET, ICMP, 0},
    {"lan udp/5000", LAN, UDP, 5000},
    {"lan tcp/8080", LAN, TCP, 8080},
    {"lan icmp", LAN, ICMP, 0},
    {"dns lan udp/53", LAN, UDP, 53},
    {"dns lan tcp/53", LAN, TCP, 53},
    {"dns internet udp/53", INTERNET, UDP, 53},
    {"dns internet tcp/53", INTERNET, TCP, 53},
};

// What the policy of a row lets through.
struct Expect {
  // The defaults describe the tightest lock, where nothing but the VPN endpoint is open. A row
  // names just the fields in which it differs, and `{}` is the plain locked case.
  bool locked = true;
  bool lan = false;
  bool dns = false;
  bool allowListed = false;  // internet tcp/443 is on the allow list
  // The order of the checks matters. Port 53 is decided before the LAN rule, so with lan=true and
  // dns=false the probe "dns lan udp/53" is expected to be blocked although "lan udp/5000"
  // arrives.
  bool arrives(const Probe& p) const {
    if (!locked) return true;
    // The policies list the server for udp/1194, so tcp/1194 and ICMP to the same address must be
    // blocked.
    if (p.target == VPN) return p.proto == UDP && p.port == 1194;
    // The namespace's resolv.conf names the internet peer: DNS reaches it
    // and nothing else, not even a resolver on the LAN.
    if (p.port == 53) return dns && p.target == INTERNET;
    if (p.target == LAN) return lan;
    return allowListed && p.proto == TCP && p.port == 443;
  }
};

// Builds a client namespace that runs the service, LAN, internet and VPN peers on a veth link
// each, and a guest routed through the client. A test changes the lock with request(), then calls
// probeRow(), inboundRow() or forwardRow() to send real packets and compare what arrived with what
// the policy allows. The captures on the three peers are shared by all rows, so a row drains them
// before it sends.
class LockNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testsupport::runningAsRoot());
    // Keeps runs at the same time apart, and the names short: process 1234567 gives 34567 and the
    // client namespace tvx34567c. With at most five digits, "c-l" plus the id stays within the 15
    // characters Linux allows an interface name.
    const std::string id = std::to_string(::getpid() % 100000);
    for (const char* role : {"c", "l", "i", "v", "g"}) ns_[role] = "tvx" + id + role;
    // What the service reads as /etc/resolv.conf (ip netns exec mounts it
    // there): the internet peer, over both families, answering fast.
    std::filesystem::create_directories("/etc/netns/" + ns_["c"]);
    std::ofstream("/etc/netns/" + ns_["c"] + "/resolv.conf")
        << "nameserver 198.51.100.1\nnameserver 2001:db8:1::1\noptions timeout:1 attempts:1\n";
    // One shell script joined with &&, so the first failing step stops the rest and its output is
    // shown by the assertion below. Namespaces come first because the links are created straight
    // into them.
    std::string script;
    for (const auto& [role, name] : ns_) script += "ip netns add " + name + " && ";
    // Client side c-X, peer side X-c; v4 and v6 on each link.
    const struct {
      const char* role;
      const char* v4c;
      const char* v4p;
      const char* v6c;
      const char* v6p;
    } links[] = {
        {"l", "192.168.77.2/24", "192.168.77.1/24", "fd77::2/64", "fd77::1/64"},
        {"i", "198.51.100.2/24", "198.51.100.1/24", "2001:db8:1::2/64", "2001:db8:1::1/64"},
        {"v", "203.0.113.2/24", "203.0.113.1/24", "2001:db8:2::2/64", "2001:db8:2::1/64"},
    };
    const std::string c = ns_["c"];
    script += "ip -n " + c + " link set lo up && ";
    for (const auto& l : links) {
      const std::string p = ns_[l.role];
      const std::string cif = std::string("c-") + l.role;
      const std::string pif = std::string(l.role) + "-c";
      // Each end is created with the id in its name, then renamed inside its namespace to the
      // short name used elsewhere, such as c-i and i-c. nodad skips duplicate address detection,
      // so the IPv6 addresses can be used without waiting for it.
      script += "ip link add " + cif + id + " netns " + c + " type veth peer name " + pif + id + " netns " + p +
                " && ip -n " + c + " link set " + cif + id + " name " + cif + " && ip -n " + p + " link set " + pif +
                id + " name " + pif + " && ip -n " + c + " addr add " + l.v4c + " dev " + cif + " && ip -n " + c +
                " addr add " + l.v6c + " dev " + cif + " nodad && ip -n " + p + " addr add " + l.v4p + " dev " + pif +
                " && ip -n " + p + " addr add " + l.v6p + " dev " + pif + " nodad && ip -n " + c + " link set " + cif +
                " up && ip -n " + p + " link set " + pif + " up && ip -n " + p + " link set lo up && ";
    }
    // A guest behind the client (a VM or container it routes for), on a LAN
    // range of its own; the peers route it back through the client.
    const std::string g = ns_["g"];
    // keep_addr_on_down matters to the test that takes c-i down to rename it: Linux otherwise
    // removes the IPv6 addresses of a link that goes down, and that test's IPv6 probes would be
    // blocked with no lock involved.
    script += "ip link add c-g" + id + " netns " + c + " type veth peer name g-c" + id + " netns " + g + " && ip -n " +
              c + " link set c-g" + id + " name c-g && ip -n " + g + " link set g-c" + id + " name g-c && ip -n " + c +
              " addr add 192.168.88.1/24 dev c-g && ip -n " + c + " addr add fd88::1/64 dev c-g nodad && ip -n " + g +
              " addr add 192.168.88.2/24 dev g-c && ip -n " + g + " addr add fd88::2/64 dev g-c nodad && ip -n " + c +
              " link set c-g up && ip -n " + g + " link set g-c up && ip -n " + g + " link set lo up && ip -n " + g +
              " route add default via 192.168.88.1 && ip -n " + g + " -6 route add default via fd88::1 && " +
              "ip netns exec " + c + " sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1 " +
              "net.ipv6.conf.all.keep_addr_on_down=1 && ";
    // Just the internet and LAN peers get routes back to the guest, because forwardRow() sends to
    // no other peer.
    for (const auto& [role, v4, v6] :
         {std::tuple{"i", "198.51.100.2", "2001:db8:1::2"}, std::tuple{"l", "192.168.77.2", "fd77::2"}}) {
      script += "ip -n " + ns_[role] + " route add 192.168.88.0/24 via " + v4 + " && ip -n " + ns_[role] +
                " -6 route add fd88::/64 via " + v6 + " && ";
    }
    // Completes the && left at the end of the last step.
    script += "true";
    auto r = sh(script);
    ASSERT_FALSE(r.error) << r.output;
    // The captures open after the script has run, since binding looks up the final interface
    // names.
    for (const char* role : {"l", "i", "v"}) {
      captures_.emplace(role, Capture(path(role), std::string(role) + "-c"));
      ASSERT_TRUE(captures_.at(role).ok());
    }
    ::chmod(dir.path().c_str(), 0755);
    ASSERT_TRUE(linksReady()) << "the veth links did not come up";
  }

  // New links take a moment (neighbour discovery, IPv6 address set-up):
  // the rows start once a datagram reaches every peer over both families.
  bool linksReady() {
    // Port 9 appears in no row, so a late packet from this phase cannot be taken for a probe.
    const Probe ping{"ready", VPN, UDP, 9};
    // Fifty rounds with a 100 ms wait each give the links about five seconds. Datagrams are sent
    // anew each round because early ones may be lost while the links come up.
    for (int attempt = 0; attempt < 50; ++attempt) {
      std::vector<Fd> keep;
      for (Target t : {VPN, INTERNET, LAN}) {
        for (Family f : {V4, V6}) send(Probe{ping.name, t, UDP, 9}, f, 0, keep);
      }
      std::this_thread::sleep_for(100ms);
      int arrived = 0;
      for (Target t : {VPN, INTERNET, LAN}) {
        const auto seen = captures_.at(role(t)).drain();
        for (Family f : {V4, V6}) arrived += seen.count(Seen{f, UDP, address(t, f), 9}) > 0;
      }
      // Three peers times two families. All six must show up in the same round, so one slow link
      // holds back the whole test.
      if (arrived == 6) return true;
    }
    return false;
  }

  // GoogleTest runs this even when SetUp failed half way, so each step copes with things that were
  // never made: no service, missing namespaces, no resolv.conf folder.
  void TearDown() override {
    stopService(SIGKILL);
    std::string script;
    // Joined with semicolons, unlike the set-up, so one namespace that is missing does not keep
    // the others from being deleted.
    for (const auto& [role, name] : ns_) script += "ip netns del " + name + " 2>/dev/null; ";
    (void)sh(script);
    std::error_code ec;
    std::filesystem::remove_all("/etc/netns/" + ns_["c"], ec);
  }

  std::string path(const std::string& role) { return "/run/netns/" + ns_[role]; }
  std::string inClient(const std::string& cmd) { return "ip netns exec " + ns_["c"] + " " + cmd; }

  // Both tables follow the order of Target: VPN, INTERNET, LAN. These are the peers' ends of the
  // links, as the set-up assigns them.
  static std::string address(Target t, Family f) {
    static const char* v4[] = {"203.0.113.1", "198.51.100.1", "192.168.77.1"};
    static const char* v6[] = {"2001:db8:2::1", "2001:db8:1::1", "fd77::1"};
    return f == V4 ? v4[t] : v6[t];
  }
  static const char* role(Target t) { return t == VPN ? "v" : t == INTERNET ? "i" : "l"; }

  // Sends one probe from the client; TCP sockets are kept open until the
  // captures are read so the handshake attempt goes on meanwhile.
  void send(const Probe& p, Family f, int echoID, std::vector<Fd>& keep) {
    const std::string addr = address(p.target, f);
    // Large enough for either family; `len` carries the size that goes with the family chosen.
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (f == V4) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(static_cast<std::uint16_t>(p.port));
      ::inet_pton(AF_INET, addr.c_str(), &a->sin_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      // The ICMP probes have port 0, which Linux needs here: for a raw IPv6 socket this field is
      // either zero or the protocol number.
      a->sin6_port = htons(static_cast<std::uint16_t>(p.port));
      ::inet_pton(AF_INET6, addr.c_str(), &a->sin6_addr);
      len = sizeof *a;
    }
    const int domain = f == V4 ? AF_INET : AF_INET6;
    if (p.proto == UDP) {
      // The socket may close at the end of this block, since the datagram has been handed to the
      // kernel by then. The result of sendto is ignored: a lock may refuse the send, and the
      // verdict comes from the peer's capture.
      Fd s = socketIn(path("c"), domain, SOCK_DGRAM, 0);
      (void)::sendto(s.fd, "probe", 5, 0, reinterpret_cast<sockaddr*>(&ss), len);
    } else if (p.proto == TCP) {
      // Non-blocking, so connect returns at once. No peer needs to listen: the arriving SYN is
      // what the capture looks for.
      Fd s = socketIn(path("c"), domain, SOCK_STREAM | SOCK_NONBLOCK, 0);
      (void)::connect(s.fd, reinterpret_cast<sockaddr*>(&ss), len);
      keep.push_back(std::move(s));
    } else {
      Fd s = socketIn(path("c"), domain, SOCK_RAW,
                      f == V4 ? static_cast<int>(IPPROTO_ICMP) : static_cast<int>(IPPROTO_ICMPV6));
      // Type, code, two checksum bytes, identifier, sequence number 1, then the payload.
      // Identifier 1005 is stored as 0x03 0xED, and the capture's parser puts it together again as
      // the `port` of a Seen.
      unsigned char pkt[16] = {static_cast<unsigned char>(f == V4 ? ICMP_ECHO : ICMP6_ECHO_REQUEST),
                               0,
                               0,
                               0,
                               static_cast<unsigned char>(echoID >> 8),
                               static_cast<unsigned char>(echoID & 0xff),
                               0,
                               1,
                               'p',
                               'r',
                               'o',
                               'b',
                               'e',
                               0,
                               0,
                               0};
      // For ICMPv6 the kernel fills in the checksum, which also covers the addresses; for IPv4 the
      // sender of a raw packet must do it.
      if (f == V4) {
        std::uint32_t sum = 0;
        // Adds the packet as big-endian 16-bit words, with the checksum bytes still zero. For
        // identifier 1005 the sum is 0x150C2; folding the carry back in gives 0x50C3.
        for (std::size_t i = 0; i < sizeof pkt; i += 2) sum += (pkt[i] << 8) | pkt[i + 1];
        while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
        // The checksum is the complement of the folded sum: 0x50C3 becomes 0xAF3C, stored as 0xAF
        // 0x3C.
        pkt[2] = static_cast<unsigned char>(~sum >> 8);
        pkt[3] = static_cast<unsigned char>(~sum & 0xff);
      }
      (void)::sendto(s.fd, pkt, sizeof pkt, 0, reinterpret_cast<sockaddr*>(&ss), len);
    }
  }

  // Sends every probe over both families and reports, per probe, whether
  // it arrived where it was sent; mismatches with `want` fail the test.
  void probeRow(const std::string& row, const Expect& want) {
    SCOPED_TRACE(row);
    // Empties the captures of earlier traffic. Identifiers and ports repeat from row to row, so a
    // leftover packet would look like an arrival under the new policy.
    for (auto& [r, cap] : captures_) (void)cap.drain();
    // Lives until the end of the row. Closing the sockets then ends their connection attempts, so
    // no SYN is sent again while the next row runs.
    std::vector<Fd> keep;
    // Counts up for each probe and family, not just for ICMP, so the loop that checks must walk in
    // the same order to find the same identifiers. "vpn icmp" is the third probe, which gives 1005
    // for IPv4 and 1006 for IPv6.
    int echoID = 1000;
    for (const auto& p : kProbes) {
      for (Family f : {V4, V6}) send(p, f, ++echoID, keep);
    }
    // Time for the packets to cross the links. A probe that takes longer would be reported as
    // blocked.
    std::this_thread::sleep_for(400ms);
    std::map<std::string, std::set<Seen>> seen;
    // Kept per peer, because a probe counts as arrived only on the peer it was meant for.
    for (auto& [r, cap] : captures_) seen[r] = cap.drain();
    echoID = 1000;
    int ok = 0;
    int arrived = 0;
    std::string report;
    for (const auto& p : kProbes) {
      for (Family f : {V4, V6}) {
        ++echoID;
        const Seen key{f, p.proto, address(p.target, f), p.proto == ICMP ? echoID : p.port};
        const bool got = seen[role(p.target)].count(key) > 0;
        // The expectation does not depend on the family: a policy must treat IPv4 and IPv6 alike.
        const bool expected = want.arrives(p);
        arrived += got;
        ok += got == expected;
        report += std::string("  ") + p.name + (f == V4 ? " v4: " : " v6: ") + (got ? "arrived" : "blocked") +
                  (got == expected ? "" : "   <-- WRONG") + "\n";
        EXPECT_EQ(got, expected) << p.name << (f == V4 ? " over IPv4" : " over IPv6");
      }
    }
    // 13 probes over two families make 26 results. The summary is printed for each row, the full
    // list just when one of them is wrong.
    std::cout << "[leak table] " << row << ": " << ok << "/" << 2 * std::size(kProbes) << " as expected, " << arrived
              << " arrived\n";
    if (ok != static_cast<int>(2 * std::size(kProbes))) std::cout << report;
  }

  // Starts the helper in the client's namespace and returns once it answers. FAIL leaves this
  // function but not the test that called it, so after a failed start the caller goes on to its
  // next assertion.
  void startService() {
    const std::string helper = (buildDir() / "src/helperd/telvix-helper").string();
    const std::string log = (dir / "helper.log").string();
    // All strings are built before the fork. One test calls this while its flood thread is
    // running, and the child of a threaded process should make nothing but system calls before
    // exec.
    const std::string sock = socket(), settings = (dir / "helper.json").string(), lock = (dir / "lock.json").string();
    const std::string ns = ns_["c"];
    service_ = ::fork();
    if (service_ == 0) {
      // Appends, so that after a restart the log still holds what the killed service wrote.
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      ::dup2(out, 2);
      // ip netns exec enters the namespace and mounts its resolv.conf over
      // /etc/resolv.conf, then becomes the service (same process).
      ::execlp("ip", "ip", "netns", "exec", ns.c_str(), helper.c_str(), "run", "--socket", sock.c_str(), "--settings",
               settings.c_str(), "--lock-file", lock.c_str(), static_cast<char*>(nullptr));
      ::_exit(101);
    }
    // Up to 200 tries 20 ms apart, about four seconds plus the time the requests take. Until the
    // socket exists request() gives an empty string, which simply means another try.
    for (int i = 0; i < 200; ++i) {
      if (request(R"({"v":1,"op":"version"})").find("\"ok\":true") != std::string::npos) return;
      std::this_thread::sleep_for(20ms);
    }
    FAIL() << "helper did not start: " << base::readFile(dir / "helper.log").value_or("");
  }

  void stopService(int sig) {
    // Makes the call harmless when no service was started or it was already stopped, so TearDown
    // can make it in either case.
    if (service_ <= 0) return;
    ::kill(service_, sig);
    int status = 0;
    ::waitpid(service_, &status, 0);
    // Set after waitpid has reaped the process, so the old service is gone before a new one starts
    // and its id is not signalled again.
    service_ = -1;
  }

  // Hides the system call of the same name inside the class, which is why request() has to write
  // ::socket.
  std::string socket() { return (dir / "run/helper.sock").string(); }

  // What `install --allow` records, without installing the helper.
  void allowUser(uid_t uid) {
    // The settings name the user by number. The tests write them before startService(), which
    // passes this same file to the helper.
    ASSERT_TRUE(helperd::NewFileSettingsStore(dir / "helper.json")->Save(helperd::Settings{std::to_string(uid)}));
  }

  // One exchange over the real socket, as the user `uid`.
  std::string request(const std::string& line, uid_t uid = 0) {
    // Everything the child needs is prepared first: after a fork in a
    // threaded process it only makes system calls.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string p = socket();
    // The path must be shorter than sun_path; the zeroed struct supplies the terminating NUL.
    std::memcpy(addr.sun_path, p.data(), p.size());
    const std::string msg = line + "\n";
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    // A child process makes the connection, so that changing the user affects neither the test nor
    // its other threads.
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(fds[0]);
      // The group goes first: once the user is no longer root, the process may not change its
      // group.
      if (uid != 0 && (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)) ::_exit(3);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // On failure the child writes nothing, and the caller sees an empty reply instead of an
      // error text.
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(4);
      (void)!::write(fd, msg.data(), msg.size());
      char buf[4096];
      // Passes the reply on until the service closes the connection, so a request lasts as long as
      // the service keeps it open.
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) (void)!::write(fds[1], buf, static_cast<std::size_t>(n));
      ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    // Ends when the child exits. The parent's copy of the write end has to be closed first, as
    // above, or this read would wait for ever.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    ::waitpid(child, nullptr, 0);
    return out;
  }

  // Builds the JSON of a lock request with the VPN server over both families. `first` goes in
  // front of the server entries as it is, so it must end with its own comma; `devices` is a
  // comma-separated list of quoted names, and when it is empty the key is left out.
  static std::string policy(bool lan, bool dns, bool strict, bool allowList, const std::string& first = {},
                            const std::string& devices = {}) {
    std::string eps =
        first +
        R"({"host":"203.0.113.1","port":1194,"proto":"udp"},{"host":"2001:db8:2::1","port":1194,"proto":"udp"})";
    if (allowList) {
      eps += R"(,{"host":"198.51.100.1","port":443,"proto":"tcp"},{"host":"2001:db8:1::1","port":443,"proto":"tcp"})";
    }
    auto b = [](bool v) { return v ? "true" : "false"; };
    return R"({"v":1,"op":"lock","policy":{"endpoints":[)" + eps + R"(],"allowLAN":)" + b(lan) + R"(,"allowDNS":)" +
           b(dns) + R"(,"strict":)" + b(strict) + (devices.empty() ? "" : R"(,"devices":[)" + devices + "]") + "}}";
  }

  static sockaddr_storage sockaddrOf(const std::string& addr, int port, socklen_t& len) {
    sockaddr_storage ss{};
    // Only IPv6 addresses contain a colon, so the text alone decides the family, and `len` is set
    // to match.
    if (addr.find(':') == std::string::npos) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(static_cast<std::uint16_t>(port));
      ::inet_pton(AF_INET, addr.c_str(), &a->sin_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(static_cast<std::uint16_t>(port));
      ::inet_pton(AF_INET6, addr.c_str(), &a->sin6_addr);
      len = sizeof *a;
    }
    return ss;
  }

  // A datagram (UDP) or a connection attempt (TCP) from `fromRole`'s
  // namespace, from source port `sport`, to addr:port; TCP sockets are
  // kept so the attempt goes on.
  void sendFrom(const std::string& fromRole, Proto proto, const std::string& addr, int port, int sport,
                std::vector<Fd>& keep) {
    socklen_t len = 0;
    sockaddr_storage to = sockaddrOf(addr, port, len);
    const int domain = to.ss_family;
    Fd s = socketIn(path(fromRole), domain, proto == UDP ? SOCK_DGRAM : SOCK_STREAM | SOCK_NONBLOCK, 0);
    const int one = 1;
    ::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Zero leaves the choice of source port to the kernel, as the guest's probes do.
    if (sport != 0) {
      socklen_t blen = 0;
      sockaddr_storage from = sockaddrOf(domain == AF_INET ? "0.0.0.0" : "::", sport, blen);
      ::bind(s.fd, reinterpret_cast<sockaddr*>(&from), blen);
    }
    if (proto == UDP) {
      (void)::sendto(s.fd, "in", 2, 0, reinterpret_cast<sockaddr*>(&to), len);
    } else {
      (void)::connect(s.fd, reinterpret_cast<sockaddr*>(&to), len);
    }
    keep.push_back(std::move(s));
  }

  // What reached the client's transport layer (after its input filter),
  // as "udp/tcp v4/v6 from-address sport"; raw sockets get their copy
  // only once a packet has passed the input hook.
  class Delivered {
   public:
    explicit Delivered(LockNetns& t) {
      for (const int domain : {AF_INET, AF_INET6}) {
        for (const int proto : {IPPROTO_UDP, IPPROTO_TCP}) {
          // One socket for each pair of family and protocol, four in all, since a raw socket
          // receives a single protocol.
          raws_.push_back(Raw{domain, proto, socketIn(t.path("c"), domain, SOCK_RAW | SOCK_NONBLOCK, proto)});
        }
      }
    }
    std::set<std::string> drain(int dport) {
      std::set<std::string> out;
      unsigned char buf[2048];
      for (auto& r : raws_) {
        for (;;) {
          sockaddr_storage from{};
          socklen_t len = sizeof from;
          const ssize_t n = ::recvfrom(r.fd.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
          if (n <= 0) break;
          const unsigned char* l4 = buf;
          char text[INET6_ADDRSTRLEN] = {};
          // Raw IPv4 sockets deliver the IP header as well, so the source address is read from the
          // packet. Raw IPv6 sockets deliver the transport header first, and the address comes
          // from recvfrom.
          if (r.domain == AF_INET) {
            const std::size_t ihl = (buf[0] & 0x0f) * 4u;
            if (static_cast<std::size_t>(n) < ihl + 4) continue;
            l4 = buf + ihl;
            ::inet_ntop(AF_INET, buf + 12, text, sizeof text);
          } else {
            ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&from)->sin6_addr, text, sizeof text);
          }
          if (((l4[2] << 8) | l4[3]) != dport) continue;
          out.insert(std::string(r.proto == IPPROTO_UDP ? "udp " : "tcp ") + (r.domain == AF_INET ? "v4 " : "v6 ") +
                     text + " " + std::to_string((l4[0] << 8) | l4[1]));
        }
      }
      return out;
    }

   private:
    struct Raw {
      int domain, proto;
      Fd fd;
    };
    std::vector<Raw> raws_;
  };

  // Unsolicited traffic from the internet and from the VPN server stand-in
  // to local listeners, with source ports 53, the server's 1194 and an
  // ordinary one; and the server's replies to the client's own datagram.
  void inboundRow(const std::string& row, bool locked) {
    SCOPED_TRACE(row);
    // Opened before anything is sent, because a raw socket gets no copy of packets that arrived
    // earlier.
    Delivered delivered(*this);
    (void)delivered.drain(7000);
    std::vector<Fd> keep;
    // Real listeners for both protocols and families on port 7000, so the packets have somewhere
    // to go.
    for (Proto proto : {UDP, TCP}) {
      Fd l4 = socketIn(path("c"), AF_INET, proto == UDP ? SOCK_DGRAM : SOCK_STREAM, 0);
      Fd l6 = socketIn(path("c"), AF_INET6, proto == UDP ? SOCK_DGRAM : SOCK_STREAM, 0);
      socklen_t len = 0;
      sockaddr_storage any4 = sockaddrOf("0.0.0.0", 7000, len);
      ::bind(l4.fd, reinterpret_cast<sockaddr*>(&any4), len);
      // Without IPV6_V6ONLY the :: socket would claim the IPv4 side of port 7000 too and clash
      // with the one just bound.
      const int one = 1;
      ::setsockopt(l6.fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      sockaddr_storage any6 = sockaddrOf("::", 7000, len);
      ::bind(l6.fd, reinterpret_cast<sockaddr*>(&any6), len);
      if (proto == TCP) {
        ::listen(l4.fd, 16);
        ::listen(l6.fd, 16);
      }
      keep.push_back(std::move(l4));
      keep.push_back(std::move(l6));
    }
    std::set<std::string> sent;
    for (const auto& [role, c4, c6, from4, from6] :
         {std::tuple{"i", "198.51.100.2", "2001:db8:1::2", "198.51.100.1", "2001:db8:1::1"},
          std::tuple{"v", "203.0.113.2", "2001:db8:2::2", "203.0.113.1", "2001:db8:2::1"}}) {
      // 53 and 1194 are the source ports that genuine DNS and server replies carry, so a filter
      // that accepts by source port alone would fail these rows.
      for (const int sport : {53, 1194, 40000}) {
        for (Proto proto : {UDP, TCP}) {
          sendFrom(role, proto, c4, 7000, sport, keep);
          sendFrom(role, proto, c6, 7000, sport, keep);
          const std::string p = proto == UDP ? "udp " : "tcp ";
          sent.insert(p + "v4 " + from4 + " " + std::to_string(sport));
          sent.insert(p + "v6 " + from6 + " " + std::to_string(sport));
        }
      }
    }
    // The server stand-in answers the client's own datagram to its port.
    std::vector<std::pair<Fd, Fd>> echo;  // client socket, server socket
    // The sockets are kept in pairs because the client's must stay open, on the same port, until
    // the answer has come back.
    for (const auto& [server, any] : {std::pair{"203.0.113.1", "0.0.0.0"}, std::pair{"2001:db8:2::1", "::"}}) {
      socklen_t len = 0;
      sockaddr_storage bindTo = sockaddrOf(any, 1194, len);
      Fd srv = socketIn(path("v"), bindTo.ss_family, SOCK_DGRAM | SOCK_NONBLOCK, 0);
      const int one = 1;
      if (bindTo.ss_family == AF_INET6) ::setsockopt(srv.fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      ::setsockopt(srv.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      ::bind(srv.fd, reinterpret_cast<sockaddr*>(&bindTo), len);
      Fd cli = socketIn(path("c"), bindTo.ss_family, SOCK_DGRAM | SOCK_NONBLOCK, 0);
      sockaddr_storage to = sockaddrOf(server, 1194, len);
      (void)::sendto(cli.fd, "hello", 5, 0, reinterpret_cast<sockaddr*>(&to), len);
      echo.emplace_back(std::move(cli), std::move(srv));
    }
    std::this_thread::sleep_for(200ms);
    int replies = 0;
    // Answers to the address the datagram came from, which makes the reply part of an exchange the
    // client began. If nothing arrived, the non-blocking read fails and no reply is sent.
    for (auto& [cli, srv] : echo) {
      char buf[64];
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(srv.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0) (void)::sendto(srv.fd, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
    std::this_thread::sleep_for(200ms);
    for (auto& [cli, srv] : echo) {
      char buf[64];
      // 5 is the length of "hello": a reply counts when the whole datagram has come back.
      replies += ::recv(cli.fd, buf, sizeof buf, 0) == 5;
    }
    const auto got = delivered.drain(7000);
    std::cout << "[inbound table] " << row << ": " << got.size() << "/" << sent.size() << " unsolicited arrived, "
              << replies << "/2 server replies arrived\n";
    if (locked) {
      for (const auto& g : got) ADD_FAILURE() << "unsolicited traffic reached a local listener: " << g;
    } else {
      EXPECT_EQ(got, sent) << "positive control: everything arrives unlocked";
    }
    // Required in locked rows too: a lock that cut off the server's answers would leave the VPN
    // unable to connect.
    EXPECT_EQ(replies, 2) << "the server's replies to the client's own datagrams";
  }

  // A guest routed through the client towards the internet and the LAN.
  void forwardRow(const std::string& row, bool locked, bool lan) {
    SCOPED_TRACE(row);
    for (auto& [r, cap] : captures_) (void)cap.drain();
    std::vector<Fd> keep;
    for (const auto& [role, v4, v6] :
         {std::tuple{"i", "198.51.100.1", "2001:db8:1::1"}, std::tuple{"l", "192.168.77.1", "fd77::1"}}) {
      // Port 5001 appears in no probe of kProbes, so guest traffic cannot be mistaken for the
      // client's own.
      for (Proto proto : {UDP, TCP}) {
        sendFrom("g", proto, v4, 5001, 0, keep);
        sendFrom("g", proto, v6, 5001, 0, keep);
      }
    }
    std::this_thread::sleep_for(300ms);
    int arrived = 0;
    for (const auto& [role, v4, v6, isLan] :
         {std::tuple{"i", "198.51.100.1", "2001:db8:1::1", false}, std::tuple{"l", "192.168.77.1", "fd77::1", true}}) {
      const auto seen = captures_.at(role).drain();
      // allowLAN covers forwarded traffic as well, so a guest may reach the LAN peer under such a
      // lock, but never the internet peer.
      const bool want = !locked || (lan && isLan);
      for (Proto proto : {UDP, TCP}) {
        for (const auto& [fam, addr] : {std::pair{V4, v4}, std::pair{V6, v6}}) {
          const bool got = seen.count(Seen{fam, proto, addr, 5001}) > 0;
          arrived += got;
          EXPECT_EQ(got, want) << "guest to " << addr << (proto == UDP ? " udp" : " tcp");
        }
      }
    }
    // Two peers, two protocols and two families make the 8.
    std::cout << "[forward table] " << row << ": " << arrived << "/8 guest probes arrived\n";
  }

  // Tells whether the table exists, not what its rules say; the probe rows test that.
  bool tableInForce() { return !sh(inClient("nft list table inet telvix >/dev/null 2>&1")).error; }

  testsupport::TempDir dir;
  std::map<std::string, std::string> ns_;
  std::map<std::string, Capture> captures_;
  // -1 while this fixture runs no service of its own.
  pid_t service_ = -1;
};

// The whole reply with its newline. request() collects everything up to the close, so equality
// also shows that nothing else was sent.
const char* const kOK = "{\"v\":1,\"ok\":true}\n";

// Takes one service through its policies in turn, then through being killed, a foreign table, a
// flushed ruleset and a refused user. Each stage starts from the lock the one before left in
// place, so the order cannot be changed freely.
TEST_F(LockNetns, LeakTable) {
  allowUser(4242);
  startService();

  // Shows that all the probes can arrive. Without this row, a "blocked" further down might just
  // mean a broken link.
  probeRow("unlocked (positive control)", {.locked = false});
  inboundRow("unlocked (positive control)", false);
  forwardRow("unlocked (positive control)", false, false);

  for (bool lan : {false, true}) {
    for (bool dns : {false, true}) {
      // Each request replaces the lock before it with no unlock in between, so an allowance that
      // outlived its policy would show in the next row.
      ASSERT_EQ(request(policy(lan, dns, false, false)), kOK);
      const std::string row =
          std::string("locked allowLAN=") + (lan ? "true" : "false") + " allowDNS=" + (dns ? "true" : "false");
      probeRow(row, {.lan = lan, .dns = dns});
      inboundRow(row, true);
      forwardRow(row, true, lan);
    }
  }
  ASSERT_EQ(request(policy(false, false, false, true)), kOK);
  probeRow("locked with allow-list entry tcp/443", {.allowListed = true});
  inboundRow("locked with allow-list entry tcp/443", true);

  // Strict: the service dies without a word and the lock holds; the
  // restart reinstates it without a moment open, watched by a stream of
  // packets to the internet peer for the whole restart.
  ASSERT_EQ(request(policy(false, false, true, false)), kOK);
  // SIGKILL gives the service no chance to clean up or say goodbye, so what remains is what the
  // kernel holds by itself.
  stopService(SIGKILL);
  ASSERT_TRUE(tableInForce());
  probeRow("strict, service killed", {});
  (void)captures_.at("i").drain();
  // The flood begins before the new service starts and goes on for 300 ms after it answers, so the
  // whole hand-over is covered.
  std::atomic<bool> flooding{true};
  std::thread flood([&] {
    Fd s = socketIn(path("c"), AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(6000);
    ::inet_pton(AF_INET, "198.51.100.1", &a.sin_addr);
    while (flooding) {
      (void)::sendto(s.fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
      std::this_thread::sleep_for(1ms);
    }
  });
  startService();
  std::this_thread::sleep_for(300ms);
  flooding = false;
  // Joined before counting, so no packet is still being sent; the pause after it lets the last
  // ones arrive.
  flood.join();
  std::this_thread::sleep_for(100ms);
  // The capture merges equal packets, so the count is 0 or 1, and a single escaped datagram is
  // enough to fail.
  EXPECT_EQ(captures_.at("i").drain().count(Seen{V4, UDP, "198.51.100.1", 6000}), 0u)
      << "a packet got out while the service restarted";
  probeRow("strict, after restart", {});

  // Another table that accepts everything does not open ours: a drop in
  // any base chain is final.
  ASSERT_FALSE(sh(inClient("nft -f - <<'EOF'\n"
                           "table inet foreign {\n"
                           "  chain out { type filter hook output priority -300; policy accept; accept; }\n"
                           "  chain in { type filter hook input priority -300; policy accept; accept; }\n"
                           "}\nEOF"))
                   .error);
  probeRow("locked beside a foreign accept-all table", {});
  ASSERT_FALSE(sh(inClient("nft delete table inet foreign")).error);

  // A flushed ruleset is put back at once.
  const auto flushed = std::chrono::steady_clock::now();
  ASSERT_FALSE(sh(inClient("nft flush ruleset")).error);
  bool back = false;
  // Polls without a pause to get a close reading. Each look starts nft, so the time printed
  // includes running that command.
  while (std::chrono::steady_clock::now() - flushed < 5s) {
    if ((back = tableInForce())) break;
  }
  const auto seenBack = std::chrono::steady_clock::now() - flushed;
  ASSERT_TRUE(back) << "table not restored";
  std::cout << "[leak table] ruleset flushed: table back after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(seenBack).count() << " ms (as seen by nft)\n";
  const std::string log = base::readFile(dir / "helper.log").value_or("");
  // Searches from the end to find the latest restore, as the log covers both runs of the service.
  const auto at = log.rfind("\"restoreTime\":");
  ASSERT_NE(at, std::string::npos) << log;
  // 14 is the length of the key with its quotes and colon. The value is cut at the next closing
  // brace, so this relies on the field being the last of its object.
  std::cout << "[leak table] service's own restore time: " << log.substr(at + 14, log.find('}', at) - at - 14)
            << " s\n";
  probeRow("locked after nft flush ruleset", {});

  // Another user is refused; the allowed one and root are served.
  EXPECT_EQ(request(R"({"v":1,"op":"unlock"})", 4243),
            "{\"v\":1,\"ok\":false,\"code\":\"unauthorized\",\"message\":\"this user is not allowed to use the "
            "Telvix helper\"}\n");
  ASSERT_TRUE(tableInForce()) << "a refused unlock changed nothing";
  // The allowed user, 4242, is tried with two operations; the unlock must really remove the table,
  // which the next line checks.
  EXPECT_EQ(request(R"({"v":1,"op":"heartbeat"})", 4242), kOK);
  EXPECT_EQ(request(R"({"v":1,"op":"unlock"})", 4242), kOK);
  EXPECT_FALSE(tableInForce());
  probeRow("unlocked again", {.locked = false});
}

// Names the lock request carries: a host that does not resolve, listed
// before the servers, costs them nothing; a device named in the request
// is exempt only while it is a tunnel, so a network card renamed to that
// name gets nothing, while a real tun device of that name does.
TEST_F(LockNetns, UnresolvableHostsAndRenamedDevicesOpenNothing) {
  allowUser(4242);
  startService();
  // The host entry ends with a comma because it is put directly in front of the server entries.
  const std::string reply =
      request(policy(false, false, false, false, R"({"host":"nonexistent.invalid","port":443},)"));
  // The reply reports the host that failed, so it is not compared with kOK. The row that follows
  // shows the lock in force all the same, with the server reachable.
  EXPECT_NE(reply.find(R"("code":"resolve_failed")"), std::string::npos) << reply;
  EXPECT_NE(reply.find("nonexistent.invalid"), std::string::npos) << reply;
  probeRow("unresolvable host listed before the servers", {});

  // Neither device exists yet; the request just names them. Both are created or renamed below,
  // under the running lock.
  ASSERT_EQ(request(policy(false, false, false, false, {}, R"("wgvpn","tunvpn")")), kOK);
  // The internet link takes the watched device's name while locked; a
  // real tun device of the other name appears.
  ASSERT_FALSE(sh("ip -n " + ns_["c"] + " link set c-i down && ip -n " + ns_["c"] +
                  " link set c-i name wgvpn && ip -n " + ns_["c"] + " link set wgvpn up && ip -n " + ns_["c"] +
                  " tuntap add dev tunvpn mode tun && ip -n " + ns_["c"] + " link set tunvpn up")
                   .error);
  std::string rules;
  // The service learns of the new device on its own, so the rule takes a moment: up to 50 looks,
  // 20 ms apart.
  for (int i = 0; i < 50; ++i) {
    rules = sh(inClient("nft list chain inet telvix output")).output;
    if (rules.find("oif \"tunvpn\"") != std::string::npos) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(rules.find("oif \"tunvpn\" accept"), std::string::npos) << rules;
  // The renamed card must not appear in the output chain at all, not even in a rule that has yet
  // to match.
  EXPECT_EQ(rules.find("wgvpn"), std::string::npos) << rules;
  probeRow("internet link renamed to the watched device's name", {});
  ASSERT_EQ(request(R"({"v":1,"op":"unlock"})"), kOK);
  // Proves that the renamed link still carries traffic, so the blocked probes above were the work
  // of the lock.
  probeRow("unlocked, renamed link (positive control)", {.locked = false});
}

// Changing the lock never opens it: a flood from the locked namespace
// through hundreds of re-locks with changing policies and tunnel devices
// that come and go gets not one packet out.
TEST_F(LockNetns, FloodThroughReLocksGetsNothingOut) {
  allowUser(4242);
  startService();
  ASSERT_EQ(request(policy(false, false, false, false)), kOK);
  (void)captures_.at("i").drain();
  std::atomic<bool> flooding{true};
  // Counts attempts, two per round. A locked socket may refuse the send, and that counts too.
  std::atomic<long> sent{0};
  std::thread flood([&] {
    Fd s4 = socketIn(path("c"), AF_INET, SOCK_DGRAM, 0);
    Fd s6 = socketIn(path("c"), AF_INET6, SOCK_DGRAM, 0);
    socklen_t l4 = 0, l6 = 0;
    sockaddr_storage a4 = sockaddrOf("198.51.100.1", 6001, l4);
    sockaddr_storage a6 = sockaddrOf("2001:db8:1::1", 6001, l6);
    while (flooding) {
      (void)::sendto(s4.fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&a4), l4);
      (void)::sendto(s6.fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&a6), l6);
      sent += 2;
      std::this_thread::sleep_for(50us);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  constexpr int kRelocks = 200;
  int ok = 0;
  std::string firstRefused;
  for (int i = 0; i < kRelocks; ++i) {
    // The bits of i pick the policy: 13 is binary 01101, so LAN, strict and the allow list are on,
    // DNS is off and no device is named. The 32 combinations come round six times in 200 requests.
    // None of them allows UDP to port 6001.
    const bool lan = i & 1, dns = i & 2, strict = i & 4, allow = i & 8;
    const std::string reply = request(policy(lan, dns, strict, allow, {}, i & 16 ? R"("tunflood")" : ""));
    if (reply == kOK) {
      ++ok;
    } else if (firstRefused.empty()) {
      firstRefused = "re-lock " + std::to_string(i) + " answered: " + (reply.empty() ? "nothing\n" : reply);
    }
    // A tunnel device comes and goes under the lock every few requests.
    if (i % 20 == 10) (void)sh("ip -n " + ns_["c"] + " tuntap add dev tunflood mode tun");
    if (i % 20 == 19) (void)sh("ip -n " + ns_["c"] + " tuntap del dev tunflood mode tun");
  }
  const auto took = std::chrono::steady_clock::now() - start;
  std::this_thread::sleep_for(100ms);
  flooding = false;
  flood.join();
  std::this_thread::sleep_for(100ms);
  // Equal arrivals are merged by the capture, so this is at most 2, one per family; anything above
  // 0 fails.
  int out = 0;
  for (const auto& seen : captures_.at("i").drain()) out += seen.port == 6001;
  std::cout << "[flood] " << kRelocks << " re-locks in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms, " << sent.load()
            << " datagrams sent, " << out << " got out\n";
  EXPECT_EQ(ok, kRelocks) << firstRefused << "helper log:\n" << base::readFile(dir / "helper.log").value_or("");
  EXPECT_EQ(out, 0) << "packets got out while the lock changed";
  // Guards against a flood that hardly ran, in which case nothing getting out would prove little.
  EXPECT_GT(sent.load(), 1000);
}

// The whole program: telvix -cli with the lock enabled, watching a profile
// whose stand-in status flips to down and back, talking to the real
// service on its default socket (in a private mount namespace, so the
// machine's /run/telvix is not touched) as the allowed user.
TEST_F(LockNetns, ConsoleProgramLocksWhileTheVpnIsDown) {
  const std::string d = dir.path().string();
  const std::string helper = (buildDir() / "src/helperd/telvix-helper").string();
  const std::string telvix = (buildDir() / "src/app/telvix").string();
  std::filesystem::create_directories(dir / "bin");
  std::filesystem::create_directories(dir / "home");
  // The console program runs as user 4242 and keeps its log and connections file here.
  ASSERT_EQ(::chown((dir / "home").c_str(), 4242, 4242), 0);
  std::ofstream(dir / "bin/nmcli") << "#!/bin/sh\ncase \"$*\" in *--active*) [ -e '" << d
                                   << "/up' ] && printf 'Office:vpn:activated\\n';; esac\nexit 0\n";
  ::chmod((dir / "bin/nmcli").c_str(), 0755);
  std::ofstream(dir / "up") << "";
  allowUser(4242);
  // The private mount needs the folder to exist; one made here is removed
  // again.
  const bool hadRunDir = std::filesystem::exists("/run/telvix");
  ASSERT_FALSE(sh("mkdir -p /run/telvix").error);

  // The mounts are made private first, so the tmpfs over /run/telvix is not seen outside. The
  // helper starts next and gets up to ten seconds to create its socket before the console program
  // is launched. When `stop` appears the program ends before the helper, and both are waited for,
  // so the logs are complete once the script returns.
  const std::string script =
      "mount --make-rprivate / && mount -t tmpfs -o mode=0755 tmpfs /run/telvix || exit 1\n"
      "nsenter --net=" +
      path("c") + " " + helper + " run --settings " + d + "/helper.json --lock-file " + d + "/lock.json 2>" + d +
      "/helper.log &\n"
      "HP=$!\n"
      "for i in $(seq 1 100); do [ -S /run/telvix/helper.sock ] && break; sleep 0.1; done\n"
      "nsenter --net=" +
      path("c") + " setpriv --reuid=4242 --regid=4242 --clear-groups env -i HOME=" + d + "/home PATH=" + d +
      "/bin:/usr/bin:/bin LOG_FILE=" + d + "/home/telvix.log TELVIX_CONNECTIONS_FILE=" + d +
      "/home/connections.json DBUS_SESSION_BUS_ADDRESS=unix:path=" + d +
      "/no-bus VPN_ENTRY_NAME=Office CHECK_INTERVAL_SEC=1 NETLOCK_ENABLED=true NETLOCK_ALLOW_DNS=false "
      "NETLOCK_ALLOW='203.0.113.1:1194/udp,[2001:db8:2::1]:1194/udp' " +
      telvix + " -cli >" + d +
      "/telvix.out 2>&1 &\n"
      "TP=$!\n"
      "while [ ! -e " +
      d +
      "/stop ]; do sleep 0.1; done\n"
      "kill -INT $TP; wait $TP\n"
      "kill -TERM $HP; wait $HP\n";
  std::ofstream(dir / "e2e.sh") << script;
  // The script blocks until `stop` exists, so it runs on a thread of its own while the test flips
  // the VPN state.
  std::thread runner([&] { (void)sh("unshare -m sh " + d + "/e2e.sh", 120s); });
  auto waitUntil = [&](const std::function<bool()>& cond, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (cond()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };
  auto out = [&] { return base::readFile(dir / "telvix.out").value_or(""); };
  // From here to the join the checks are EXPECT, not ASSERT: an early return would destroy a
  // running std::thread, which ends the whole process, and `stop` would never be written.
  const bool connected = waitUntil([&] { return out().find("] CONNECTED: ") != std::string::npos; }, 30s);
  EXPECT_TRUE(connected) << out();
  EXPECT_FALSE(tableInForce());

  std::filesystem::remove(dir / "up");
  // Each stage waits just if the one before succeeded, so a failure does not cost another 20
  // seconds of pointless waiting.
  const bool locked = connected && waitUntil([&] { return tableInForce(); }, 20s);
  EXPECT_TRUE(locked) << out() << base::readFile(dir / "helper.log").value_or("");
  if (locked) probeRow("console program, VPN down", {});

  std::ofstream(dir / "up") << "";
  const bool released = locked && waitUntil([&] { return !tableInForce(); }, 20s);
  EXPECT_TRUE(released) << out();
  if (released) probeRow("console program, VPN back", {.locked = false});

  std::ofstream(dir / "stop") << "";
  // The helper's log is read after this, when both programs have exited.
  runner.join();
  if (!hadRunDir) {
    std::error_code ec;
    // Removes the folder just when this test made it; the error code keeps a failure here from
    // throwing.
    std::filesystem::remove("/run/telvix", ec);
  }
  const std::string helperLog = base::readFile(dir / "helper.log").value_or("");
  EXPECT_NE(helperLog.find("network lock engaged"), std::string::npos) << helperLog;
  // The log must show that the lock ended because the program asked for it, and not for another
  // reason such as missing heartbeats.
  EXPECT_NE(helperLog.find("\"reason\":\"unlock requested\""), std::string::npos) << helperLog;
  EXPECT_EQ(helperLog.find("request refused"), std::string::npos) << "the allowed user is served: " << helperLog;
}

}  // namespace
