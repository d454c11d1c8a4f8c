#include "monitor/adapters.h"

#include <gtest/gtest.h>

namespace {

TEST(IsOpenVPNAdapter, NameOrDescription) {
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

}  // namespace
