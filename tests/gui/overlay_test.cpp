#include "gui/overlay.h"

#include <gtest/gtest.h>

#include <map>

#include "base/fs.h"
#include "qt_env.h"
#include "support/fake_kv.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

config::Config envConfig(const std::map<std::string, std::string>& env) {
  return config::FromEnv([&](const std::string& k) {
    auto it = env.find(k);
    return it == env.end() ? std::string() : it->second;
  });
}

struct Case {
  const char* name;
  std::map<std::string, std::string> env;
  std::function<void(gui::Prefs&)> store;
  std::function<void(const config::Config& before, const config::Config& after)> check;
};

TEST(ApplyPrefsToConfig, Table) {
  const std::map<std::string, std::string> env = {
      {"CHECK_INTERVAL_SEC", "7"},     {"ALERT_SOUND_FILE", "/env/alarm.wav"},
      {"NETLOCK_ALLOW", "10.0.0.0/8"}, {"NETLOCK_ENABLED", "true"},
      {"NOTIFY_ENABLED", "true"},      {"UPDATE_CHANNEL", "beta"},
      {"ALERT_MIN_DURATION_SEC", "5"}, {"THEME", "light"},
  };
  const Case cases[] = {
      {"nothing stored leaves the environment's values", env, [](gui::Prefs&) {},
       [](const config::Config& b, const config::Config& a) {
         EXPECT_EQ(a.CheckInterval, b.CheckInterval);
         EXPECT_EQ(a.AlertSoundPath, "/env/alarm.wav");
         EXPECT_EQ(a.NetLockAllow, b.NetLockAllow);
         EXPECT_TRUE(a.NetLockEnabled);
         EXPECT_EQ(a.Theme, "light");
       }},
      {"zero interval keeps the environment's", env, [](gui::Prefs& p) { p.SetInt("check_interval_sec", 0); },
       [](const config::Config&, const config::Config& a) { EXPECT_EQ(a.CheckInterval, 7s); }},
      {"positive intervals apply in their units", env,
       [](gui::Prefs& p) {
         p.SetInt("check_interval_sec", 30);
         p.SetInt("retry_interval_sec", 12);
         p.SetInt("update_interval_min", 90);
         p.SetInt("retry_max", 4);
       },
       [](const config::Config&, const config::Config& a) {
         EXPECT_EQ(a.CheckInterval, 30s);
         EXPECT_EQ(a.RetryInterval, 12s);
         EXPECT_EQ(a.UpdateInterval, 90min);
         EXPECT_EQ(a.RetryMax, 4);
       }},
      {"empty sound path with its marker clears the environment's", env,
       [](gui::Prefs& p) {
         p.SetString("alert_sound_file", "");
         p.SetBool("alert_sound_file_set", true);
       },
       [](const config::Config&, const config::Config& a) { EXPECT_EQ(a.AlertSoundPath, ""); }},
      {"sound path without its marker is not applied", env,
       [](gui::Prefs& p) { p.SetString("alert_sound_file", "/pref/alarm.wav"); },
       [](const config::Config&, const config::Config& a) { EXPECT_EQ(a.AlertSoundPath, "/env/alarm.wav"); }},
      {"minimum duration is clamped to an hour", env,
       [](gui::Prefs& p) {
         p.SetInt("alert_min_duration_sec", 9000);
         p.SetBool("alert_min_duration_set", true);
       },
       [](const config::Config&, const config::Config& a) { EXPECT_EQ(a.AlertMinDurationSec, 3600); }},
      {"minimum duration 0 with its marker applies", env,
       [](gui::Prefs& p) {
         p.SetInt("alert_min_duration_sec", 0);
         p.SetBool("alert_min_duration_set", true);
       },
       [](const config::Config&, const config::Config& a) { EXPECT_EQ(a.AlertMinDurationSec, 0); }},
      {"empty allow list keeps the environment's", env, [](gui::Prefs& p) { p.SetString("netlock_allow", "  "); },
       [](const config::Config&, const config::Config& a) {
         EXPECT_EQ(a.NetLockAllow, std::vector<std::string>{"10.0.0.0/8"});
       }},
      {"lists split at commas, trimmed, empty items dropped", env,
       [](gui::Prefs& p) {
         p.SetString("netlock_allow", " 192.0.2.1 ,, 198.51.100.0/24,");
         p.SetString("cert_files", "a.pem,b.pem ");
       },
       [](const config::Config&, const config::Config& a) {
         EXPECT_EQ(a.NetLockAllow, (std::vector<std::string>{"192.0.2.1", "198.51.100.0/24"}));
         EXPECT_EQ(a.CertFiles, (std::vector<std::string>{"a.pem", "b.pem"}));
       }},
      {"booleans apply when stored, either way", env,
       [](gui::Prefs& p) {
         p.SetBool("notify_enabled", false);
         p.SetBool("alert_only", true);
         p.SetBool("update_require_signature", true);
       },
       [](const config::Config&, const config::Config& a) {
         EXPECT_FALSE(a.Notifications);
         EXPECT_TRUE(a.AlertOnly);
         EXPECT_TRUE(a.UpdateRequireSignature);
         EXPECT_TRUE(a.NetLockEnabled) << "never stored: the environment's value";
       }},
      {"a boolean that is not one keeps the field", env, [](gui::Prefs& p) { p.SetString("netlock_enabled", "maybe"); },
       [](const config::Config&, const config::Config& a) { EXPECT_TRUE(a.NetLockEnabled); }},
      {"update channel keeps its case; texts are trimmed", env,
       [](gui::Prefs& p) {
         p.SetString("update_channel", " STABLE ");
         p.SetString("theme", " dark ");
         p.SetString("log_level", "   ");
       },
       [](const config::Config& b, const config::Config& a) {
         EXPECT_EQ(a.UpdateChannel, "STABLE");
         EXPECT_EQ(a.Theme, "dark");
         EXPECT_EQ(a.LogLevel, b.LogLevel);
       }},
      {"entry and user apply untrimmed when not empty",
       {},
       [](gui::Prefs& p) {
         p.SetString("vpn_entry", " Office ");
         p.SetString("vpn_user", "");
       },
       [](const config::Config& b, const config::Config& a) {
         EXPECT_EQ(a.VPNEntryName, " Office ");
         EXPECT_EQ(a.VPNUsername, b.VPNUsername);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    gui::QtPrefs prefs(base::utf8FromPath(dir / "prefs.ini"));
    c.store(prefs);
    const config::Config before = envConfig(c.env);
    config::Config after = before;
    gui::applyPrefsToConfig(prefs, after, nullptr, nullptr);
    c.check(before, after);
  }
}

// With a store: the silent import fills an empty one, and the connection
// the preferences name becomes the watched entry.
TEST(ApplyPrefsToConfig, ResolvesTheActiveConnectionFromTheStore) {
  testsupport::TempDir dir;
  auto sec = std::make_shared<secret::KeyringStore>(std::make_shared<testsupport::MemoryKv>());
  auto store = connstore::OpenStore(base::utf8FromPath(dir / "connections.json"), sec).value();
  gui::QtPrefs prefs(base::utf8FromPath(dir / "prefs.ini"));
  config::Config cfg = envConfig({});

  int discovered = 0;
  const gui::ProfileDiscovery discover = [&] {
    ++discovered;
    return std::vector<monitor::ProfileEntry>{{.Name = "Home", .Kind = std::string(monitor::KindRAS)},
                                              {.Name = "Work", .Kind = std::string(monitor::KindRAS)}};
  };
  gui::applyPrefsToConfig(prefs, cfg, store.get(), sec.get(), discover);
  ASSERT_EQ(store->List().size(), 2u);
  EXPECT_EQ(cfg.VPNEntryName, "Home") << "nothing chosen: the first listed";

  const auto work = store->List()[1];
  prefs.SetString("vpn_connection", work.ID);
  config::Config again = envConfig({});
  gui::applyPrefsToConfig(prefs, again, store.get(), sec.get(), discover);
  EXPECT_EQ(again.VPNEntryName, "Work");
  EXPECT_EQ(again.VPNConnection, work.ID);
  EXPECT_EQ(discovered, 1) << "a store that holds connections is not filled again";
}

}  // namespace
