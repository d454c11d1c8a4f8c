/*
 * Checks how Linux network interfaces become Adapter entries. The first test builds a small
 * imitation of the sysfs network folder and passes it to linuxAdapters together with an interface
 * list and a probe that records which driver names were asked for. The second test reads the real
 * system's list.
 */
#include <gtest/gtest.h>
#include <net/if.h>

#include <filesystem>
#include <map>

#include "base/fs.h"
#include "monitor/adapters.h"
#include "support/temp_dir.h"

namespace {

using monitor::DeviceKind;

TEST(LinuxAdapters, KindsComeFromTheTunDriverTheOffloadDeviceTypeOrTheDriverName) {
  testsupport::TempDir sys;
  for (const char* d : {"tun0", "tap1", "wg0", "eth0", "odd", "ovpn0", "dco1"}) {
    std::filesystem::create_directories(sys / d);
    ASSERT_TRUE(base::writeFileAtomic(sys / d / "uevent", "INTERFACE=" + std::string(d) + "\nIFINDEX=3\n"));
  }
  // The lowest bits tell the kinds apart: 1 for tun, 2 for tap, as in IFF_TUN and IFF_TAP. For
  // "odd" the mere presence of the file marks a tun driver device, so unreadable content still
  // yields Tun.
  ASSERT_TRUE(base::writeFileAtomic(sys / "tun0" / "tun_flags", "0x1001\n"));
  ASSERT_TRUE(base::writeFileAtomic(sys / "tap1" / "tun_flags", "0x1002\n"));
  ASSERT_TRUE(base::writeFileAtomic(sys / "odd" / "tun_flags", "garbage"));
  ASSERT_TRUE(base::writeFileAtomic(sys / "wg0" / "uevent", "DEVTYPE=wireguard\nINTERFACE=wg0\n"));
  ASSERT_TRUE(base::writeFileAtomic(sys / "ovpn0" / "uevent", "DEVTYPE=ovpn\nINTERFACE=ovpn0\nIFINDEX=7\n"));
  // The out-of-tree ovpn-dco driver sets no device type: only its driver
  // name tells.
  const std::map<std::string, std::string> drivers = {
      {"tun0", "tun"}, {"tap1", "tun"}, {"wg0", "wireguard"}, {"eth0", "virtio_net"}, {"dco1", "ovpn-dco"}};
  std::vector<std::string> probed;
  // Recording the names lets the test prove that the probe is skipped where the files already
  // decide.
  const monitor::detail::DriverProbe probe = [&](const std::string& name) {
    probed.push_back(name);
    auto it = drivers.find(name);
    return it == drivers.end() ? std::string() : it->second;
  };

  const unsigned upRunning = IFF_UP | IFF_RUNNING;
  // The second tun0 must be merged into the first. "../x" and the empty name must be left out,
  // since joined to the folder they would not name a device's own entry. tap1 is up but not
  // running, and so is reported as down.
  const std::vector<monitor::detail::LinuxInterface> ifaces = {
      {"tun0", upRunning}, {"tun0", upRunning},  {"tap1", IFF_UP},    {"wg0", upRunning},  {"eth0", upRunning},
      {"odd", upRunning},  {"ovpn0", upRunning}, {"dco1", upRunning}, {"../x", upRunning}, {"", upRunning},
  };
  const std::vector<monitor::Adapter> want = {
      {"tun0", "tun device", true, DeviceKind::Tun},
      {"tap1", "tap device", false, DeviceKind::Tap},
      {"wg0", "", true, DeviceKind::Other},
      {"eth0", "", true, DeviceKind::Other},
      {"odd", "tun device", true, DeviceKind::Tun},
      {"ovpn0", "OpenVPN offload device", true, DeviceKind::OpenVPNOffload},
      {"dco1", "OpenVPN offload device", true, DeviceKind::OpenVPNOffload},
  };
  EXPECT_EQ(monitor::detail::linuxAdapters(ifaces, base::utf8FromPath(sys.path()), probe), want);
  // Only devices the files do not already tell apart are asked about.
  EXPECT_EQ(probed, (std::vector<std::string>{"wg0", "eth0", "dco1"}));
}

TEST(LinuxAdapters, RealListHasTheLoopbackUpAndNoTunnelThere) {
  auto list = monitor::NewPlatformAdapterList()->List();
  ASSERT_TRUE(list) << list.error().message();
  // Without this flag an empty list, or one lacking "lo", would pass because the checks in the
  // loop would not run.
  bool sawLoopback = false;
  for (const auto& a : *list) {
    if (a.friendlyName != "lo") continue;
    sawLoopback = true;
    EXPECT_TRUE(a.up);
    EXPECT_EQ(a.kind, DeviceKind::Other);
  }
  EXPECT_TRUE(sawLoopback);
}

}  // namespace
