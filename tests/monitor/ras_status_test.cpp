#include <gtest/gtest.h>

#include "monitor/driver.h"
#include "monitor/nmcli.h"

namespace {

TEST(RasListingTest, Verdicts) {
  const std::string tool = monitor::rasToolName();
  struct Case {
    const char* name;
    const char* output;
    bool runFailed;
    bool connected;
    std::string details;
    bool err;
  } cases[] = {
      {" office ", "Connected to\r\nOffice\r\nCommand completed successfully.\r\n", false, true, "connected to office",
       false},
      {"Office", "Connected to\nBranch Office 2\nCommand completed successfully.\n", false, false,
       "not connected to Office", false},
      {"", "No connections\n", false, false, "no connections", false},
      {"", "NO CONNECTIONS", false, false, "no connections", false},
      {"", "Connected to\nHome\n", false, true, "some connection active", false},
      {"Office", "", true, false, tool + " failed", true},
      // A failed run that printed something is read like a successful one.
      {"Office", "Office\n", true, true, "connected to Office", false},
      {"Office", "\xff\xfe garbage \x01\n\n", false, false, "not connected to Office", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    std::optional<base::Error> runErr;
    if (c.runFailed) runErr = base::Error("exit status 1");
    const auto r = monitor::interpretRasListing(c.name, c.output, runErr);
    EXPECT_EQ(r.connected, c.connected);
    EXPECT_EQ(r.details, c.details);
    EXPECT_EQ(r.err.has_value(), c.err);
  }
}

TEST(RasListingTest, DryRunSkipsTheTool) {
  config::Config cfg;
  cfg.DryRun = true;
  const auto r = monitor::platformStatus(base::Context::background(), "Office", cfg);
  EXPECT_FALSE(r.connected);
  EXPECT_EQ(r.details, std::string("dry-run: skipping ") + monitor::rasToolName() + " status");
  EXPECT_FALSE(r.err);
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
  for (const auto& c : cases) EXPECT_EQ(monitor::activeVPNListing(c.in), c.want) << c.in;
}

}  // namespace
