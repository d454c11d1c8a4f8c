/*
 * Tables for the two predicates that tie an adapter to OpenVPN. isOpenVPNAdapter goes by name and
 * description text, while isOpenVPNDevice goes by the device kind and the "dev" value of a
 * profile. Both get made-up adapters, so nothing depends on the machine.
 */
#include "monitor/adapters.h"

#include <gtest/gtest.h>

namespace {

TEST(IsOpenVPNAdapter, NameOrDescription) {
  // In the name, "OpenVPN" counts only at the start and in either case, which is why "My OpenVPN"
  // is refused. A matching description is enough by itself, whatever the name.
  struct Case {
    const char* name;
    const char* desc;
    bool want;
  } cases[] = {
      {"OpenVPN Wintun", "", true},
      {"openvpn data channel offload", "", true},
      {"My OpenVPN", "", false},
      {"Local Area Connection", "TAP-Windows Adapter V9", true},
      {"Local Area Connection", "OpenVPN Data Channel Offload", true},
      {"Ethernet", "Intel(R) Ethernet", false},
      {"", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(monitor::isOpenVPNAdapter(c.name, c.desc), c.want) << c.name << c.desc;
}

TEST(IsOpenVPNDevice, TheProfilesDeviceOrOneOpenVPNCreates) {
  using monitor::DeviceKind;
  // Name and kind must both fit. A bare "tun" or "tap" needs digits after it, so tun12 matches but
  // "tunnel" and "tun" don't. Other values are compared exactly, including case, and an offload
  // device passes as a tun device.
  struct Case {
    const char* dev;
    const char* name;
    DeviceKind kind;
    bool want;
  } cases[] = {
      // "dev tun": the kernel names the device tunN.
      {"tun", "tun0", DeviceKind::Tun, true},
      {"tun", "tun12", DeviceKind::OpenVPNOffload, true},
      {"tun", "tailscale0", DeviceKind::Tun, false},  // another VPN product's device
      {"tun", "tap0", DeviceKind::Tap, false},        // a virtual machine's tap
      {"tun", "tun0", DeviceKind::Tap, false},
      {"tun", "tun0", DeviceKind::Other, false},  // not a tun device at all
      {"tun", "tunnel", DeviceKind::Tun, false},
      {"tun", "tun", DeviceKind::Tun, false},
      {"tap", "tap3", DeviceKind::Tap, true},
      {"tap", "tun3", DeviceKind::Tun, false},
      // An exact name is that device only.
      {"tun3", "tun3", DeviceKind::Tun, true},
      {"tun3", "tun0", DeviceKind::Tun, false},
      {"tun3", "tun3", DeviceKind::OpenVPNOffload, true},
      {"office", "office", DeviceKind::Tap, true},
      {"office", "office", DeviceKind::Other, false},
      {"office", "Office", DeviceKind::Tun, false},
      // Unknown device: any one OpenVPN creates.
      {"", "tun0", DeviceKind::Tun, true},
      {"", "tap0", DeviceKind::Tap, true},
      {"", "vpn0", DeviceKind::Tun, false},
      {"", "OpenVPN", DeviceKind::Other, false},
  };
  for (const auto& c : cases) {
    const monitor::Adapter a{c.name, "", true, c.kind};
    EXPECT_EQ(monitor::isOpenVPNDevice(a, c.dev), c.want) << c.dev << " / " << c.name;
  }
}

}  // namespace
