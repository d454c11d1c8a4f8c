#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "config/config.h"

using namespace std::chrono_literals;

namespace {

config::Config fromMap(std::map<std::string, std::string> vars) {
  return config::FromEnv([&](const std::string& name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  });
}

TEST(ConfigTest, DefaultsWithEmptyEnvironment) {
  const config::Config c = fromMap({});
  EXPECT_EQ(c.CheckInterval, 5s);
  EXPECT_EQ(c.RetryInterval, 10s);
  EXPECT_EQ(c.RetryMax, 3);
  EXPECT_EQ(c.LogMaxSizeMB, 10);
  EXPECT_EQ(c.LogMaxBackups, 3);
  EXPECT_EQ(c.LogMaxAgeDays, 7);
  EXPECT_EQ(c.ReconnectSuccessTimeoutSec, 8);
  EXPECT_EQ(c.UpdateInterval, 360min);
  EXPECT_EQ(c.UpdateChannel, "stable");
  EXPECT_EQ(c.UpdateBaseURL, config::DefaultUpdateBaseURL());
  EXPECT_TRUE(c.UpdateBaseURL.ends_with("/"));
  EXPECT_EQ(c.AlertMinDurationSec, 0);
  for (bool on : {c.Notifications, c.LogCompress, c.NetLockAllowDNS, c.ReconnectSuccessPopupEnabled,
                  c.ReconnectSuccessSoundEnabled, c.ApplyUpdateOnExit, c.UpdateRequireSignature}) {
    EXPECT_TRUE(on);
  }
  for (bool off : {c.DryRun, c.AlertOnly, c.NetLockEnabled, c.NetLockAllowLAN, c.NetLockStrict,
                   c.ReconnectSuccessNoAutoClose, c.AutoDownloadUpdates, c.UpdateDisabled}) {
    EXPECT_FALSE(off);
  }
  EXPECT_TRUE(c.Profiles.empty());
  EXPECT_TRUE(c.NetLockAllow.empty());
  EXPECT_TRUE(c.VPNEntryName.empty());
}

TEST(ConfigTest, IntegerRule) {
  struct Case {
    const char* raw;
    base::Duration want;
  } cases[] = {
      {" 7", 5s}, {"+7", 7s}, {"7", 7s}, {"abc", 5s}, {"7s", 5s}, {"99999999999999999999", 5s},
      // Zero and negative intervals cannot drive a timer: the default applies.
      {"0", 5s}, {"-4", 5s},
  };
  for (const auto& c : cases) EXPECT_EQ(fromMap({{"CHECK_INTERVAL_SEC", c.raw}}).CheckInterval, c.want) << c.raw;
  EXPECT_EQ(fromMap({{"RETRY_MAX", "-2"}}).RetryMax, -2) << "other integers stay as read";
  EXPECT_EQ(fromMap({{"RETRY_INTERVAL_SEC", "0"}}).RetryInterval, 0s);
  EXPECT_EQ(fromMap({{"RETRY_MAX", "-9223372036854775808"}}).RetryMax, INT64_MIN);
}

TEST(ConfigTest, AlertMinDurationIsClamped) {
  EXPECT_EQ(fromMap({{"ALERT_MIN_DURATION_SEC", "5000"}}).AlertMinDurationSec, 3600);
  EXPECT_EQ(fromMap({{"ALERT_MIN_DURATION_SEC", "-3"}}).AlertMinDurationSec, 0);
  EXPECT_EQ(fromMap({{"ALERT_MIN_DURATION_SEC", "x"}}).AlertMinDurationSec, 0);
  EXPECT_EQ(fromMap({{"ALERT_MIN_DURATION_SEC", "42"}}).AlertMinDurationSec, 42);
}

TEST(ConfigTest, BooleanRule) {
  struct Case {
    const char* raw;
    bool want;
  } cases[] = {{"  OFF ", false}, {"maybe", true}, {"", true}, {"0", false}, {"No", false}, {"yes", true}};
  for (const auto& c : cases) EXPECT_EQ(fromMap({{"NOTIFY_ENABLED", c.raw}}).Notifications, c.want) << c.raw;
  EXPECT_TRUE(fromMap({{"ALERT_ONLY", "\tTrue\n"}}).AlertOnly);
}

TEST(ConfigTest, ListRuleAndTexts) {
  const auto c = fromMap({{"NETLOCK_ALLOW", " 10.0.0.1:53 , , 192.168.0.0/16 "},
                          {"UPDATE_CHANNEL", "  BETA "},
                          {"VPN_ENTRY_NAME", "  Office  "},
                          {"THEME", " Dark "},
                          {"VPN_CONNECTION", " Home "}});
  EXPECT_EQ(c.NetLockAllow, (std::vector<std::string>{"10.0.0.1:53", "192.168.0.0/16"}));
  EXPECT_EQ(c.UpdateChannel, "beta");
  EXPECT_EQ(c.VPNEntryName, "  Office  ");
  EXPECT_EQ(c.Theme, "Dark");
  EXPECT_EQ(c.VPNConnection, "Home");
  EXPECT_EQ(fromMap({{"UPDATE_CHANNEL", "Nightly"}}).UpdateChannel, "nightly");
  EXPECT_TRUE(fromMap({{"NETLOCK_ALLOW", " , "}}).NetLockAllow.empty());
  EXPECT_EQ(fromMap({{"UPDATE_BASE_URL", " https://example.test/u/ "}}).UpdateBaseURL, "https://example.test/u/");
}

}  // namespace
