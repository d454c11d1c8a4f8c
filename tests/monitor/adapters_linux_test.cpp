#include <gtest/gtest.h>
#include <net/if.h>

#include <filesystem>

#include "base/fs.h"
#include "monitor/adapters.h"
#include "support/temp_dir.h"

namespace {

TEST(LinuxAdapters, TunFlagsMarkTunAndTapDevicesAndUpNeedsRunning) {
  testsupport::TempDir sys;
  for (const char* d : {"tun0", "tap1", "wg0", "eth0", "odd"}) std::filesystem::create_directories(sys / d);
  ASSERT_TRUE(base::writeFileAtomic(sys / "tun0" / "tun_flags", "0x1001\n"));
  ASSERT_TRUE(base::writeFileAtomic(sys / "tap1" / "tun_flags", "0x1002\n"));
  ASSERT_TRUE(base::writeFileAtomic(sys / "odd" / "tun_flags", "garbage"));
  ASSERT_TRUE(base::writeFileAtomic(sys / "wg0" / "type", "65534\n"));  // same link type as tun, but no tun_flags

  const unsigned upRunning = IFF_UP | IFF_RUNNING;
  const std::vector<monitor::detail::LinuxInterface> ifaces = {
      {"tun0", upRunning}, {"tun0", upRunning}, {"tap1", IFF_UP},    {"wg0", upRunning},
      {"eth0", upRunning}, {"odd", upRunning},  {"../x", upRunning}, {"", upRunning},
  };
  const std::vector<monitor::Adapter> want = {
      {"tun0", "tun device", true, true}, {"tap1", "tap device", false, true}, {"wg0", "", true, false},
      {"eth0", "", true, false},          {"odd", "tun device", true, true},
  };
  EXPECT_EQ(monitor::detail::linuxAdapters(ifaces, base::utf8FromPath(sys.path())), want);
}

TEST(LinuxAdapters, RealListHasTheLoopbackUpAndNoTunnelThere) {
  auto list = monitor::systemAdapterList()->List();
  ASSERT_TRUE(list) << list.error().message();
  bool sawLoopback = false;
  for (const auto& a : *list) {
    if (a.friendlyName != "lo") continue;
    sawLoopback = true;
    EXPECT_TRUE(a.up);
    EXPECT_FALSE(a.tunTap);
  }
  EXPECT_TRUE(sawLoopback);
}

}  // namespace
