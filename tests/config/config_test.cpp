/*
 * Checks how configuration is read from environment variables, using a map in place of the real
 * environment. Each test builds a Config through fromMap and compares its fields, first the
 * defaults, then the parsing rules for integers, booleans, lists and texts. The last test turns
 * whole Configs into text maps with fieldsOf and compares each with the defaults, which ties every
 * variable in its table to one field. The tests share no state, so their order does not matter.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>

using namespace std::chrono_literals;

namespace {

// A name missing from the map is reported as an empty string, so unset and set to nothing look the
// same to FromEnv. The lambda refers to vars by reference, which is sound because vars lives until
// this function returns.
config::Config fromMap(std::map<std::string, std::string> vars) {
  return config::FromEnv([&](const std::string& name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  });
}

// An empty map makes every lookup return an empty string, so each value here is what a user gets
// who sets nothing. Changing a default means changing this test too.
TEST(ConfigTest, DefaultsWithEmptyEnvironment) {
  const config::Config c = fromMap({});
  EXPECT_EQ(c.CheckInterval, 5s);
  EXPECT_EQ(c.RetryInterval, 10s);
  EXPECT_EQ(c.RetryMax, 3);
  EXPECT_EQ(c.LogMaxSizeMB, 10);
  EXPECT_EQ(c.LogMaxBackups, 3);
  EXPECT_EQ(c.LogMaxAgeDays, 7);
  EXPECT_EQ(c.ReconnectSuccessTimeoutSec, 8);
  // Written in minutes, like the variable UPDATE_INTERVAL_MIN; durations compare across units, so
  // six hours would be equal.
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

// An integer may carry a sign but no spaces or unit: "+7" is read as 7, while " 7" and "7s" fall
// back to the default of 5 seconds. Twenty nines do not fit in 64 bits and fall back as well, with
// no clamping to the largest value.
TEST(ConfigTest, IntegerRule) {
  struct Case {
    const char* raw;
    base::Duration want;
  } cases[] = {
      {" 7", 5s},
      {"+7", 7s},
      {"7", 7s},
      {"abc", 5s},
      {"7s", 5s},
      {"99999999999999999999", 5s},
      // Zero and negative intervals cannot drive a timer: the default applies.
      {"0", 5s},
      {"-4", 5s},
  };
  for (const auto& c : cases) EXPECT_EQ(fromMap({{"CHECK_INTERVAL_SEC", c.raw}}).CheckInterval, c.want) << c.raw;
  EXPECT_EQ(fromMap({{"RETRY_MAX", "-2"}}).RetryMax, -2) << "other integers stay as read";
  // Zero is kept here, although CHECK_INTERVAL_SEC turns it into the default. The rule against
  // zero belongs to that variable and not to intervals in general.
  EXPECT_EQ(fromMap({{"RETRY_INTERVAL_SEC", "0"}}).RetryInterval, 0s);
  // The smallest 64-bit value is read exactly, so the range check must not refuse the limit
  // itself, and RetryMax has to stay 64 bits wide.
  EXPECT_EQ(fromMap({{"RETRY_MAX", "-9223372036854775808"}}).RetryMax, INT64_MIN);
}

// The accepted range is 0 to 3600 seconds. A number outside it moves to the nearer end, so 5000
// gives 3600 and -3 gives 0. Text that is no number gives the default, which is 0 too.
TEST(ConfigTest, AlertMinDurationIsClamped) {
  EXPECT_EQ(fromMap({{"ALERT_MIN_DURATION_SEC", "5000"}}).AlertMinDurationSec, 3600);
  EXPECT_EQ(fromMap({{"ALERT_MIN_DURATION_SEC", "-3"}}).AlertMinDurationSec, 0);
  EXPECT_EQ(fromMap({{"ALERT_MIN_DURATION_SEC", "x"}}).AlertMinDurationSec, 0);
  EXPECT_EQ(fromMap({{"ALERT_MIN_DURATION_SEC", "42"}}).AlertMinDurationSec, 42);
}

// Case and surrounding blanks are ignored, so "  OFF " is false. A word that is not recognised, or
// an empty value, leaves the default, which is true for NOTIFY_ENABLED; that is why "maybe" gives
// true.
TEST(ConfigTest, BooleanRule) {
  struct Case {
    const char* raw;
    bool want;
  } cases[] = {{"  OFF ", false}, {"maybe", true}, {"", true}, {"0", false}, {"No", false}, {"yes", true}};
  for (const auto& c : cases) EXPECT_EQ(fromMap({{"NOTIFY_ENABLED", c.raw}}).Notifications, c.want) << c.raw;
  // ALERT_ONLY is false by default, so a true result here comes from parsing the word and not from
  // falling back. It also shows that tabs and newlines are trimmed.
  EXPECT_TRUE(fromMap({{"ALERT_ONLY", "\tTrue\n"}}).AlertOnly);
}

// Lists are split at commas, each part is trimmed, and blank parts are dropped. Texts differ by
// field: some are trimmed, the channel is lower-cased as well, and the entry name is left alone.
TEST(ConfigTest, ListRuleAndTexts) {
  const auto c = fromMap({{"NETLOCK_ALLOW", " 10.0.0.1:53 , , 192.168.0.0/16 "},
                          {"UPDATE_CHANNEL", "  BETA "},
                          {"VPN_ENTRY_NAME", "  Office  "},
                          {"THEME", " Dark "},
                          {"VPN_CONNECTION", " Home "}});
  // The input has three parts between its commas; the middle one is a single blank and vanishes,
  // which leaves two entries.
  EXPECT_EQ(c.NetLockAllow, (std::vector<std::string>{"10.0.0.1:53", "192.168.0.0/16"}));
  EXPECT_EQ(c.UpdateChannel, "beta");
  // The blanks stay, unlike in VPN_CONNECTION below. Trimming this one would change the name that
  // is read.
  EXPECT_EQ(c.VPNEntryName, "  Office  ");
  // Trimmed but not lower-cased, so code that compares themes sees the user's own spelling.
  EXPECT_EQ(c.Theme, "Dark");
  EXPECT_EQ(c.VPNConnection, "Home");
  // The channel name is normalised but not checked against a list: a name other than the default
  // passes through in lower case.
  EXPECT_EQ(fromMap({{"UPDATE_CHANNEL", "Nightly"}}).UpdateChannel, "nightly");
  EXPECT_TRUE(fromMap({{"NETLOCK_ALLOW", " , "}}).NetLockAllow.empty());
  EXPECT_EQ(fromMap({{"UPDATE_BASE_URL", " https://example.test/u/ "}}).UpdateBaseURL, "https://example.test/u/");
}

// Every field as text, by name: what a variable changed is the difference
// from the defaults.
std::map<std::string, std::string> fieldsOf(const config::Config& c) {
  // Entries are joined with "|" and not with the comma of the input, so a value that was never
  // split shows up as different text.
  auto list = [](const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += (out.empty() ? "" : "|") + s;
    return out;
  };
  auto b = [](bool v) { return std::string(v ? "true" : "false"); };
  auto n = [](std::int64_t v) { return std::to_string(v); };
  // Whole seconds are enough because the variables count in seconds or minutes; any fraction would
  // be cut off.
  auto secs = [](base::Duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + "s";
  };
  // A field added to Config has to be added here by hand. The comparison below sees nothing but
  // this map, so a field left out of it is not covered by the test.
  return {
      {"VPNEntryName", c.VPNEntryName},
      {"VPNUsername", c.VPNUsername},
      {"VPNPassword", c.VPNPassword},
      {"VPNConnection", c.VPNConnection},
      {"ConnectionsFile", c.ConnectionsFile},
      {"CheckInterval", secs(c.CheckInterval)},
      {"RetryInterval", secs(c.RetryInterval)},
      {"RetryMax", n(c.RetryMax)},
      {"Notifications", b(c.Notifications)},
      {"DryRun", b(c.DryRun)},
      {"Profiles", list(c.Profiles)},
      {"Theme", c.Theme},
      {"LogLevel", c.LogLevel},
      {"CertFiles", list(c.CertFiles)},
      {"AlertSoundPath", c.AlertSoundPath},
      {"AlertMinDurationSec", n(c.AlertMinDurationSec)},
      {"AlertOnly", b(c.AlertOnly)},
      {"NetLockEnabled", b(c.NetLockEnabled)},
      {"NetLockAllowLAN", b(c.NetLockAllowLAN)},
      {"NetLockAllowDNS", b(c.NetLockAllowDNS)},
      {"NetLockStrict", b(c.NetLockStrict)},
      {"NetLockAllow", list(c.NetLockAllow)},
      {"ReconnectSuccessTimeoutSec", n(c.ReconnectSuccessTimeoutSec)},
      {"ReconnectSuccessNoAutoClose", b(c.ReconnectSuccessNoAutoClose)},
      {"ReconnectSuccessPopupEnabled", b(c.ReconnectSuccessPopupEnabled)},
      {"ReconnectSuccessSoundEnabled", b(c.ReconnectSuccessSoundEnabled)},
      {"LogFilePath", c.LogFilePath},
      {"LogMaxSizeMB", n(c.LogMaxSizeMB)},
      {"LogMaxBackups", n(c.LogMaxBackups)},
      {"LogMaxAgeDays", n(c.LogMaxAgeDays)},
      {"LogCompress", b(c.LogCompress)},
      {"UpdateChannel", c.UpdateChannel},
      {"UpdateInterval", secs(c.UpdateInterval)},
      {"AutoDownloadUpdates", b(c.AutoDownloadUpdates)},
      {"ApplyUpdateOnExit", b(c.ApplyUpdateOnExit)},
      {"UpdateRepo", c.UpdateRepo},
      {"UpdateBaseURL", c.UpdateBaseURL},
      {"UpdateDisabled", b(c.UpdateDisabled)},
      {"UpdatePublicKey", c.UpdatePublicKey},
      {"UpdateRequireSignature", b(c.UpdateRequireSignature)},
  };
}

// Every variable by its exact name, set alone to a value its field does not
// hold by default: that field, and only that field, takes it. A misspelt
// name leaves every field at its default; a name read into the wrong field
// changes another.
TEST(ConfigTest, EveryVariableSetsItsOwnField) {
  // The want column holds the text that fieldsOf produces, not the raw value: UPDATE_INTERVAL_MIN
  // set to "2" is expected as "120s", and a list appears with "|" between its entries.
  struct Row {
    const char* variable;
    const char* value;
    const char* field;
    const char* want;
  } rows[] = {
      {"CHECK_INTERVAL_SEC", "17", "CheckInterval", "17s"},
      {"RETRY_INTERVAL_SEC", "23", "RetryInterval", "23s"},
      {"RETRY_MAX", "9", "RetryMax", "9"},
      {"NOTIFY_ENABLED", "false", "Notifications", "false"},
      {"LOG_MAX_SIZE_MB", "11", "LogMaxSizeMB", "11"},
      {"LOG_MAX_BACKUPS", "4", "LogMaxBackups", "4"},
      {"LOG_MAX_AGE_DAYS", "8", "LogMaxAgeDays", "8"},
      {"LOG_COMPRESS", "false", "LogCompress", "false"},
      {"ALERT_SOUND_FILE", " /s/a.wav", "AlertSoundPath", " /s/a.wav"},
      {"ALERT_MIN_DURATION_SEC", "12", "AlertMinDurationSec", "12"},
      {"ALERT_ONLY", "true", "AlertOnly", "true"},
      {"TELVIX_DRY_RUN", "true", "DryRun", "true"},
      {"NETLOCK_ENABLED", "true", "NetLockEnabled", "true"},
      {"NETLOCK_ALLOW_LAN", "true", "NetLockAllowLAN", "true"},
      {"NETLOCK_ALLOW_DNS", "false", "NetLockAllowDNS", "false"},
      {"NETLOCK_STRICT", "true", "NetLockStrict", "true"},
      {"NETLOCK_ALLOW", "192.0.2.1,198.51.100.0/24", "NetLockAllow", "192.0.2.1|198.51.100.0/24"},
      {"RECONNECT_SUCCESS_TIMEOUT_SEC", "3", "ReconnectSuccessTimeoutSec", "3"},
      {"RECONNECT_SUCCESS_NO_AUTOCLOSE", "true", "ReconnectSuccessNoAutoClose", "true"},
      {"SHOW_RECONNECT_SUCCESS_POPUP", "false", "ReconnectSuccessPopupEnabled", "false"},
      {"RECONNECT_SUCCESS_SOUND_ENABLED", "false", "ReconnectSuccessSoundEnabled", "false"},
      {"THEME", "dark", "Theme", "dark"},
      {"LOG_LEVEL", "debug", "LogLevel", "debug"},
      {"CERT_FILES", "a.pem,b.pem", "CertFiles", "a.pem|b.pem"},
      {"UPDATE_CHANNEL", "beta", "UpdateChannel", "beta"},
      {"UPDATE_INTERVAL_MIN", "2", "UpdateInterval", "120s"},
      {"AUTO_DOWNLOAD_UPDATES", "true", "AutoDownloadUpdates", "true"},
      {"APPLY_UPDATE_ON_EXIT", "false", "ApplyUpdateOnExit", "false"},
      {"UPDATE_REPO", "owner/name", "UpdateRepo", "owner/name"},
      {"UPDATE_BASE_URL", "https://example.test/u/", "UpdateBaseURL", "https://example.test/u/"},
      {"UPDATE_DISABLED", "true", "UpdateDisabled", "true"},
      {"UPDATE_PUBLIC_KEY", "ab12", "UpdatePublicKey", "ab12"},
      {"UPDATE_REQUIRE_SIGNATURE", "false", "UpdateRequireSignature", "false"},
      {"VPN_ENTRY_NAME", "Office", "VPNEntryName", "Office"},
      {"VPN_USERNAME", "alice", "VPNUsername", "alice"},
      {"VPN_PASSWORD", "s3cret", "VPNPassword", "s3cret"},
      {"VPN_CONNECTION", "Home", "VPNConnection", "Home"},
      {"TELVIX_CONNECTIONS_FILE", "/c/connections.json", "ConnectionsFile", "/c/connections.json"},
      {"LOG_FILE", "/l/telvix.log", "LogFilePath", "/l/telvix.log"},
  };
  const auto defaults = fieldsOf(fromMap({}));
  // A set, so two rows for one field count once. The table names 39 different fields and fieldsOf
  // lists 40, and the check at the end allows for exactly that one field of difference. A new
  // field without a row breaks the sum.
  std::set<std::string> covered;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.variable);
    // With a value equal to the default the difference below would be empty even when the variable
    // works. at() throws for a field name that fieldsOf does not know, which catches a typing
    // error in the row.
    ASSERT_NE(defaults.at(r.field), r.want) << "the row's value must differ from the default";
    std::map<std::string, std::string> changed;
    // fieldsOf copies all values into its own strings, so the temporary Config may be gone while
    // the loop runs over the map.
    for (const auto& [field, value] : fieldsOf(fromMap({{r.variable, r.value}}))) {
      if (value != defaults.at(field)) changed[field] = value;
    }
    // The whole map is compared, so both a missing change and an extra one fail. For
    // CHECK_INTERVAL_SEC set to 17 it must hold just CheckInterval with "17s".
    EXPECT_EQ(changed, (std::map<std::string, std::string>{{r.field, r.want}}));
    covered.insert(r.field);
  }
  // Every field has its variable but Profiles, which none fills.
  EXPECT_EQ(covered.size() + 1, defaults.size());
  // The sum alone could also come out right with some other field missing; this pins down which
  // one it is.
  EXPECT_FALSE(covered.contains("Profiles"));
}

}  // namespace
