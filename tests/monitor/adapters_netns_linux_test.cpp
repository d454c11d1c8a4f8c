// Tun and tap devices of a real kernel, in a network namespace of the
// test's own. Needs root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "monitor/adapters.h"
#include "monitor/driver.h"
#include "support/netns_linux.h"
#include "support/temp_dir.h"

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
// /sys/class/net; one line per finding, "error: ..." when setting up or
// the code under test failed.
std::string inFreshNamespace() {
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

  // The platform's whole check of a profile in the user's folder: connected
  // while the device its "dev" directive names is up.
  testsupport::TempDir config;
  std::filesystem::create_directories(config / "openvpn");
  std::ofstream(config / "openvpn" / "on.ovpn") << "client\ndev tun7\nremote 192.0.2.1 1194\n";
  std::ofstream(config / "openvpn" / "off.ovpn") << "client\ndev tun8\nremote 192.0.2.1 1194\n";
  ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  for (const char* name : {"on", "off"}) {
    out += monitor::platformTunnelStatus(base::Context::background(), "openvpn", name, {}).details + "\n";
  }
  return out;
}

TEST(RealTunDevices, KindsAndTheProfilesDevice) {
  ASSERT_TRUE(testsupport::runningAsRoot());
  const std::string got = testsupport::inFreshNamespaces(inFreshNamespace, {.sysfs = true});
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
            "dev tun without tun7 down\n"
            "connected to on\n"
            "not connected to off\n");
}

}  // namespace
