// Tun and tap devices of a real kernel, in a network namespace of the
// test's own. Needs root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "monitor/adapters.h"

namespace {

// Creates a tun device (kept while `fd` stays open, which also gives it a
// carrier) and brings it up; false on any failure.
bool upTunDevice(const char* name, short mode, int& fd) {
  fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  ifreq req{};
  std::strncpy(req.ifr_name, name, IFNAMSIZ - 1);
  req.ifr_flags = static_cast<short>(mode | IFF_NO_PI);
  if (::ioctl(fd, TUNSETIFF, &req) != 0) return false;
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  const bool ok = ::ioctl(s, SIOCGIFFLAGS, &req) == 0 && (req.ifr_flags |= IFF_UP, ::ioctl(s, SIOCSIFFLAGS, &req) == 0);
  ::close(s);
  return ok;
}

// Runs in a child in a fresh network namespace with its own view of
// /sys/class/net; one line per finding, "error: ..." when setting up failed.
std::string inFreshNamespace() {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return "error: unshare";
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "error: private mounts";
  if (::umount2("/sys", MNT_DETACH) != 0 && errno != EINVAL) return "error: umount /sys";
  if (::mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) return "error: mount sysfs";
  int fds[3];
  if (!upTunDevice("tun7", IFF_TUN, fds[0]) || !upTunDevice("tap7", IFF_TAP, fds[1]) ||
      !upTunDevice("othervpn0", IFF_TUN, fds[2])) {
    return "error: create devices";
  }
  std::string out;
  auto list = monitor::NewPlatformAdapterList()->List();
  if (!list) return "error: " + list.error().message();
  for (const auto& a : *list) {
    if (a.friendlyName == "lo") continue;
    out += a.friendlyName + " " + a.description + (a.up ? " up" : " down") + "\n";
  }
  out += "driver " + monitor::detail::ethtoolDriver("tun7") + "\n";
  class Fixed final : public monitor::AdapterList {
   public:
    explicit Fixed(std::vector<monitor::Adapter> l) : l_(std::move(l)) {}
    base::Result<std::vector<monitor::Adapter>> List() override { return l_; }
    std::vector<monitor::Adapter> l_;
  };
  for (const char* dev : {"tun", "tap", "tun7", "othervpn0", "tun8"}) {
    Fixed fixed(*list);
    auto up = monitor::openVPNDeviceUp(fixed, dev);
    out += std::string("dev ") + dev + (up && *up ? " up" : " down") + "\n";
  }
  // Another program's tun device is no tunnel of a "dev tun" profile.
  std::erase_if(*list, [](const monitor::Adapter& a) { return a.friendlyName == "tun7"; });
  Fixed others(*list);
  auto up = monitor::openVPNDeviceUp(others, "tun");
  out += std::string("dev tun without tun7") + (up && *up ? " up" : " down") + "\n";
  return out;
}

TEST(RealTunDevices, KindsAndTheProfilesDevice) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipeFds[0]);
    const std::string out = inFreshNamespace();
    (void)!::write(pipeFds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (got.rfind("error: ", 0) == 0) GTEST_SKIP() << "no tun devices here: " << got;
  EXPECT_EQ(got,
            "tun7 tun device up\n"
            "tap7 tap device up\n"
            "othervpn0 tun device up\n"
            "driver tun\n"
            "dev tun up\n"
            "dev tap up\n"
            "dev tun7 up\n"
            "dev othervpn0 up\n"
            "dev tun8 down\n"
            "dev tun without tun7 down\n");
}

}  // namespace
