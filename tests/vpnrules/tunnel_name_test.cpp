/*
 * Checks validTunnelName for the OpenVPN kind against a table of names.
 */
#include "vpnrules/tunnel_name.h"

#include <gtest/gtest.h>

#include <string>

#include "vpnrules/kinds.h"

namespace vpnrules {
namespace {

TEST(TunnelNames, Table) {
  // Device names are refused in either case and with an extension, as in com1.conf, but CONSOLE
  // and COM10 merely begin like one. The length limit lies between 32 and 33.
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"wg0", true},
      {"CONSOLE", true},
      {"COM10", true},
      {"a.b_c=d+e-f", true},
      {std::string(32, 'x'), true},
      {"CON", false},
      {"com1.conf", false},
      {"lpt9.x", false},
      {"nul", false},
      {"a..b", false},
      {"-x", false},
      {".x", false},
      {"", false},
      {std::string(33, 'x'), false},
      {"a b", false},
      {"a/b", false},
      {"ä", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validTunnelName(c.name, TypeOpenVPN), c.valid) << c.name;
}

}  // namespace
}  // namespace vpnrules
