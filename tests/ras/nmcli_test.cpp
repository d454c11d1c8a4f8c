#include "ras/nmcli.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The escape rule every reader of nmcli output shares.
TEST(NmcliTest, EscapesSplitAndUnescape) {
  struct Case {
    const char* in;
    char separator;
    std::vector<std::string> want;
  } cases[] = {
      {"", ':', {""}},
      {"a:b", ':', {"a", "b"}},
      {"Office\\: L2TP:vpn", ':', {"Office: L2TP", "vpn"}},
      {"c\\\\x:", ':', {"c\\x", ""}},
      {"a\\,b,c=d", ',', {"a,b", "c=d"}},
      {"a:b,c", ',', {"a:b", "c"}},
      {"end\\", ':', {"end\\"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ras::splitEscaped(c.in, c.separator), c.want) << c.in;

  // A one-field listing keeps a ":" nmcli did not escape.
  EXPECT_EQ(ras::unescapeTerseField("a\\:b:c\\\\"), "a:b:c\\");
  EXPECT_EQ(ras::joinTerseFields({"odd", "name", "uuid", "vpn"}, 0, 2), "odd:name");
}

TEST(NmcliTest, ActiveVPNListingCountsOnlyActivatedVPNs) {
  // Lines of "nmcli -t -f NAME,TYPE,STATE connection show --active".
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"Office:vpn:activated\nWired connection 1:802-3-ethernet:activated\nwg0:wireguard:activated\n", "Office\nwg0\n"},
      // Still dialling or already hanging up: not connected.
      {"Office:vpn:activating\nwg0:wireguard:deactivating\nHome:vpn:activated\n", "Home\n"},
      {"Office:vpn:activating\n", "No connections\n"},
      // Escaped separators stay in the name; the last two fields are type and state.
      {"a\\:b\\\\c:vpn:activated\n", "a:b\\c\n"},
      {"x\\:vpn\\:activating:vpn:activated\r\n", "x:vpn:activating\n"},
      {"Wired connection 1:802-3-ethernet:activated\n", "No connections\n"},
      {"", "No connections\n"},
      // Lines without type and state are no listing lines.
      {"novalue\nOffice:vpn\n", "No connections\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(ras::activeVPNListing(c.in), c.want) << c.in;
}

}  // namespace
