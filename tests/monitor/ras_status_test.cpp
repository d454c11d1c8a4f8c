/*
 * Checks how a RAS tool listing becomes a connection verdict, without running the tool. The table
 * passes name, output and run failure straight to interpretRasListing, while the second test goes
 * through platformStatus with DryRun set and expects a disconnected result without an error.
 */
#include <gtest/gtest.h>

#include "monitor/driver.h"

namespace {

TEST(RasListingTest, Verdicts) {
  const std::string tool = monitor::rasToolName();
  // A name must equal a whole line, trimmed and ignoring case: " office " matches "Office" and is
  // reported trimmed, but "Office" does not match "Branch Office 2". An empty name accepts some
  // active connection.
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
    // With empty output this error yields the failure verdict.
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

}  // namespace
