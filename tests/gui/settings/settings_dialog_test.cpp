#include "gui/settings/settings_dialog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QStyleFactory>
#include <QStyleOptionButton>
#include <QTimer>
#include <cmath>
#include <set>
#include <thread>
#include <variant>

#include "../qt_env.h"
#include "../ui_pause_meter.h"
#include "gui/overlay.h"
#include "gui/theme.h"
#include "gui/tray/tray_app.h"
#include "helper/client.h"
#include "settings_fixture.h"
#include "support/fake_helper_server.h"

namespace {

using guitest::SettingsFixture;
using Stored = std::variant<std::int64_t, std::string, bool>;

std::string show(const Stored& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (const auto* s = std::get_if<std::string>(&v)) return "\"" + *s + "\"";
  return std::get<bool>(v) ? "true" : "false";
}

// The stored value read the way its type says.
Stored read(gui::Prefs& p, const std::string& key, const Stored& like) {
  if (std::holds_alternative<std::int64_t>(like)) return p.Int(key);
  if (std::holds_alternative<std::string>(like)) return p.String(key);
  return p.Bool(key, !std::get<bool>(like));
}

void type(QLineEdit* e, const std::string& text) {
  ASSERT_NE(e, nullptr);
  e->setText(QString::fromStdString(text));
}

TEST(SettingsDialog, LayoutTabsAndInitialValues) {
  config::Config cfg = SettingsFixture::baseConfig();
  cfg.CheckInterval = std::chrono::milliseconds(7900);  // shown in whole seconds
  cfg.AlertMinDurationSec = 9000;                       // shown clamped
  SettingsFixture f(cfg);
  gui::SettingsDialog& d = f.open();

  EXPECT_EQ(d.windowTitle(), "Settings");
#if !defined(_WIN32)
  // Offscreen under Wine, Qt has none of Windows' font metrics and lays the
  // tabs out in a wider stand-in font; the dialog on the real Windows
  // platform is in the Wine run's screenshots.
  EXPECT_EQ(d.size(), QSize(700, 580));
#endif
  QStringList tabs;
  // As shown: "&&" is the toolkit's escape for a plain "&".
  for (int i = 0; i < d.Tabs()->count(); ++i) tabs << d.Tabs()->tabText(i).replace("&&", "&");
  EXPECT_EQ(tabs,
            (QStringList{"Connections", "Network Lock", "General", "Reconnect", "Alerts & UI", "Logging", "Updates"}));
  EXPECT_EQ(d.Tabs()->tabPosition(), QTabWidget::North);
  EXPECT_FALSE(d.ErrorLabel()->isVisible());
  EXPECT_EQ(d.CancelButton()->text(), "Cancel");
  EXPECT_EQ(d.SaveButton()->text(), "Save");
  EXPECT_LT(d.CancelButton()->x(), d.SaveButton()->x());

  // The editor is given the active connection (the first listed: Home).
  EXPECT_EQ(f.editorActiveID, SettingsFixture::kHome);

  const std::pair<const char*, const char*> entries[] = {
      {"check_interval_sec", "7"},
      {"retry_interval_sec", "10"},
      {"retry_max", "4"},
      {"reconnect_success_timeout_sec", "8"},  // none configured
      {"alert_sound_file", "/usr/share/sounds/alert.wav"},
      {"alert_min_duration_sec", "3600"},
      {"log_max_size_mb", "10"},
      {"log_max_backups", "3"},
      {"log_max_age_days", "7"},
      {"update_repo", "me/Telvix"},
      {"update_interval_min", "360"},  // none configured
  };
  for (const auto& [key, want] : entries) {
    ASSERT_NE(d.Entry(key), nullptr) << key;
    EXPECT_EQ(d.Entry(key)->text().toStdString(), want) << key;
  }
  EXPECT_EQ(d.Entry("alert_sound_file")->placeholderText(), "Optional .wav file to play on disconnect");
  EXPECT_EQ(d.Entry("alert_min_duration_sec")->placeholderText(), "0 = stop as soon as dismissed");
  EXPECT_EQ(d.Entry("update_repo")->placeholderText(), "owner/repo, e.g. myuser/Telvix");
  EXPECT_EQ(d.Select("theme")->currentText(), "system");
  EXPECT_EQ(d.Select("log_level")->currentText(), "info");
  EXPECT_EQ(d.Select("update_channel")->currentText(), "stable");
  EXPECT_TRUE(d.Check("notify_enabled")->isChecked());
  EXPECT_FALSE(d.Check("reconnect_success_sound_enabled")->isChecked());
  EXPECT_EQ(d.Check("update_require_signature")->text(), "Require signed updates (.sig + public key)");
}

// Selects start on the configured option; a value that is none of them
// leaves the select empty, and Save then writes an empty text.
TEST(SettingsDialog, SelectsFromConfiguration) {
  struct Case {
    const char* name;
    std::string theme, logLevel, channel;
    std::string shownTheme, shownLevel, shownChannel;
    std::string savedTheme, savedLevel;
  } cases[] = {
      {"Defaults", "", "", "stable", "system", "info", "stable", "system", "info"},
      {"UpperCase", "DARK", "Warn", " beta ", "dark", "warn", "beta", "dark", "warn"},
      {"Unknown", "solarized", "verbose", "BETA", "", "", "stable", "", ""},
      {"BlanksAroundLevel", "light", " debug ", "nightly", "light", "", "stable", "light", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg = SettingsFixture::baseConfig();
    cfg.Theme = c.theme;
    cfg.LogLevel = c.logLevel;
    cfg.UpdateChannel = c.channel;
    SettingsFixture f(cfg);
    gui::SettingsDialog& d = f.open();
    EXPECT_EQ(d.Select("theme")->currentText().toStdString(), c.shownTheme);
    EXPECT_EQ(d.Select("log_level")->currentText().toStdString(), c.shownLevel);
    EXPECT_EQ(d.Select("update_channel")->currentText().toStdString(), c.shownChannel);
    const QPalette before = QApplication::palette();
    ASSERT_TRUE(d.save());
    QApplication::setPalette(before);
    EXPECT_EQ(f.prefs.String("theme"), c.savedTheme);
    EXPECT_EQ(f.prefs.String("log_level"), c.savedLevel);
    EXPECT_EQ(f.prefs.String("update_channel"), c.shownChannel);
  }
}

// A save without edits writes every key from the values shown; ticking
// every box the other way writes the other value.
TEST(SettingsDialog, SaveWritesEveryKey) {
  const std::vector<std::pair<std::string, Stored>> want = {
      {"vpn_connection", std::string(SettingsFixture::kHome)},
      {"vpn_entry", std::string("Home")},
      {"vpn_user", std::string("")},
      {"check_interval_sec", std::int64_t{5}},
      {"retry_interval_sec", std::int64_t{10}},
      {"retry_max", std::int64_t{4}},
      {"notify_enabled", true},
      {"reconnect_success_timeout_sec", std::int64_t{8}},
      {"show_reconnect_success_popup", true},
      {"reconnect_success_sound_enabled", false},
      {"alert_sound_file", std::string("/usr/share/sounds/alert.wav")},
      {"alert_sound_file_set", true},
      {"alert_min_duration_sec", std::int64_t{45}},
      {"alert_min_duration_set", true},
      {"alert_only", false},
      {"theme", std::string("system")},
      {"log_level", std::string("info")},
      {"log_max_size_mb", std::int64_t{10}},
      {"log_max_backups", std::int64_t{3}},
      {"log_max_age_days", std::int64_t{7}},
      {"log_compress", true},
      {"update_repo", std::string("me/Telvix")},
      {"update_channel", std::string("stable")},
      {"update_interval_min", std::int64_t{360}},
      {"auto_download_updates", false},
      {"apply_update_on_exit", true},
      {"update_disabled", false},
      {"update_require_signature", true},
      {"netlock_enabled", true},
      {"netlock_allow_lan", false},
      {"netlock_allow_dns", true},
      {"netlock_strict", false},
      {"netlock_allow", std::string("10.0.0.0/8")},
  };
  for (const bool flipped : {false, true}) {
    SCOPED_TRACE(flipped ? "every box flipped" : "as shown");
    SettingsFixture f;
    gui::SettingsDialog& d = f.open();
    if (flipped) {
      for (QCheckBox* box : d.findChildren<QCheckBox*>()) box->setChecked(!box->isChecked());
    }
    ASSERT_TRUE(d.save());
    EXPECT_EQ(d.result(), QDialog::Accepted);
    std::set<std::string> keys;
    for (const auto& k : f.storedKeys()) keys.insert(k.toStdString());
    for (const auto& [key, value] : want) {
      Stored expected = value;
      if (flipped && std::holds_alternative<bool>(value) && !key.ends_with("_set")) expected = !std::get<bool>(value);
      EXPECT_TRUE(keys.erase(key)) << key << " not written";
      EXPECT_EQ(show(read(f.prefs, key, expected)), show(expected)) << key;
    }
    EXPECT_TRUE(keys.empty()) << "written beyond the table: " << *keys.begin();
  }
}

// What a typed value is stored as: the whole-number rule with its
// fallbacks, the clamps, and the trimmed texts.
TEST(SettingsDialog, SaveRulesForTypedValues) {
  struct Case {
    std::string key, typed;
    Stored stored;
    bool marked = false;  // the minimum time field shows its validation mark
  } cases[] = {
      {"check_interval_sec", "12", std::int64_t{12}},
      {"check_interval_sec", " 7 ", std::int64_t{7}},
      {"check_interval_sec", "+9", std::int64_t{9}},
      {"check_interval_sec", "0", std::int64_t{5}},
      {"retry_interval_sec", "-3", std::int64_t{10}},
      {"retry_max", "0", std::int64_t{4}},
      {"retry_max", "abc", std::int64_t{4}},
      {"retry_max", "2.5", std::int64_t{4}},
      {"retry_max", "99999999999999999999", std::int64_t{4}},
      {"log_max_size_mb", "", std::int64_t{10}},
      {"log_max_backups", "12", std::int64_t{12}},
      {"log_max_age_days", "1e3", std::int64_t{7}},
      {"reconnect_success_timeout_sec", "1", std::int64_t{2}},
      {"reconnect_success_timeout_sec", "999", std::int64_t{300}},
      {"reconnect_success_timeout_sec", "", std::int64_t{8}},
      {"reconnect_success_timeout_sec", "30", std::int64_t{30}},
      {"update_interval_min", "5", std::int64_t{15}},
      {"update_interval_min", "20000", std::int64_t{10080}},
      {"update_interval_min", "", std::int64_t{15}},  // no interval configured: the fallback 0 is clamped
      {"update_interval_min", "60", std::int64_t{60}},
      {"alert_min_duration_sec", "-5", std::int64_t{0}, true},
      {"alert_min_duration_sec", "4000", std::int64_t{3600}, true},
      {"alert_min_duration_sec", "abc", std::int64_t{45}, true},
      {"alert_min_duration_sec", "", std::int64_t{45}, true},
      {"alert_min_duration_sec", "0", std::int64_t{0}},
      {"alert_min_duration_sec", " 3600 ", std::int64_t{3600}},
      {"alert_sound_file", "  /tmp/bell.wav ", std::string("/tmp/bell.wav")},
      {"alert_sound_file", "   ", std::string("")},
      {"update_repo", " someone/Telvix ", std::string("someone/Telvix")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " typed as \"" + c.typed + "\"");
    SettingsFixture f;
    gui::SettingsDialog& d = f.open();
    type(d.Entry(c.key), c.typed);
    if (c.key == "alert_min_duration_sec") {
      EXPECT_EQ(!d.AlertMinMark()->isHidden(), c.marked);
      if (c.marked) {
        EXPECT_EQ(d.AlertMinMark()->text(), "enter a whole number of seconds from 0 to 3600");
      }
    }
    ASSERT_TRUE(d.save());
    EXPECT_EQ(show(read(f.prefs, c.key, c.stored)), show(c.stored));
  }
}

// The saved values reach the configuration in force, the theme and the
// monitor: a running monitor is rebuilt and started again, a stopped one
// stays stopped.
TEST(SettingsDialog, SaveAppliesConfigurationAndRestartsARunningMonitor) {
  for (const bool wasRunning : {true, false}) {
    SCOPED_TRACE(wasRunning ? "running" : "stopped");
    SettingsFixture f;
    f.running = wasRunning;
    gui::SettingsDialog& d = f.open();
    type(d.Entry("check_interval_sec"), "30");
    ASSERT_TRUE(d.save());

    std::vector<std::string> want{"stop"};
    if (wasRunning) want.push_back("start after 1 configure");
    want.push_back("saved");
    EXPECT_EQ(f.calls, want);
    EXPECT_EQ(f.running, wasRunning);
    ASSERT_EQ(f.engine.configured.load(), 1);
    const auto cfg = f.engine.Config();
    EXPECT_EQ(cfg->CheckInterval, std::chrono::seconds(30));
    EXPECT_EQ(cfg->VPNConnection, SettingsFixture::kHome);
    EXPECT_EQ(cfg->VPNEntryName, "Home");
    EXPECT_EQ(cfg->AlertSoundPath, "/usr/share/sounds/alert.wav");
    EXPECT_EQ(cfg->NetLockAllow, std::vector<std::string>{"10.0.0.0/8"});
  }
}

// With the real tray application: the switch, the engine's start and stop,
// and the configuration the new monitor is built on.
TEST(SettingsDialog, TrayApplicationMonitorAcrossASave) {
  for (const bool wasRunning : {true, false}) {
    SCOPED_TRACE(wasRunning ? "running" : "stopped");
    SettingsFixture f;
    testsupport::FakeClock clock;
    guitest::FakeAlarm alarm(clock);
    guitest::FakeNotifier notifier;
    gui::TrayDeps td;
    td.engine = &f.engine;
    td.prefs = &f.prefs;
    td.alarm = &alarm;
    td.notifier = &notifier;
    td.clock = &clock;
    td.trayAvailable = false;
    td.delay = [](int, std::function<void()>) {};
    gui::TrayApp app(std::move(td));
    if (wasRunning) app.StartMonitoring();

    gui::SettingsDeps s;
    s.engine = &f.engine;
    s.prefs = &f.prefs;
    s.running = [&] { return app.Running(); };
    s.startMonitoring = [&] { app.StartMonitoring(); };
    s.stopMonitoring = [&] { app.StopMonitoring(); };
    s.saved = [&](const config::Config& cfg) { app.Handler().SetConfig(cfg); };
    s.netlock.spawn = [](std::function<void()> fn) { fn(); };
    gui::SettingsDialog d(app.Window(), std::move(s));
    type(d.Entry("retry_max"), "7");
    ASSERT_TRUE(d.save());

    EXPECT_EQ(app.Running(), wasRunning);
    EXPECT_EQ(app.Window()->Switch()->Checked(), wasRunning);
    EXPECT_EQ(f.engine.stops.load(), wasRunning ? 1 : 0);
    EXPECT_EQ(f.engine.starts.load(), wasRunning ? 2 : 0);
    EXPECT_EQ(f.engine.Config()->RetryMax, 7);
    EXPECT_EQ(app.Handler().Config().RetryMax, 7);
  }
}

TEST(SettingsDialog, ActiveConnectionChosenInTheEditorIsSaved) {
  SettingsFixture f;
  gui::SettingsDialog& d = f.open();
  ASSERT_TRUE(f.makeActive);
  f.makeActive(f.store.conns[0]);  // Office
  ASSERT_TRUE(d.save());
  EXPECT_EQ(f.prefs.String("vpn_connection"), SettingsFixture::kOffice);
  EXPECT_EQ(f.prefs.String("vpn_entry"), "Office");
  EXPECT_EQ(f.prefs.String("vpn_user"), "alice");
  EXPECT_EQ(f.engine.Config()->VPNEntryName, "Office");
  EXPECT_EQ(f.engine.Config()->VPNUsername, "alice");
}

// The watched connection deleted in the editor, then Save: nothing names it
// any more, so neither this run nor the next start brings it back from its
// entry name as an untyped imported connection.
TEST(SettingsDialog, DeletingTheWatchedConnectionSticks) {
  config::Config cfg = SettingsFixture::baseConfig();
  cfg.VPNEntryName = "Office";
  cfg.VPNUsername = "alice";
  SettingsFixture f(cfg);
  f.prefs.SetString("vpn_connection", SettingsFixture::kOffice);
  f.prefs.SetString("vpn_entry", "Office");
  f.prefs.SetString("vpn_user", "alice");
  gui::SettingsDialog& d = f.open();
  ASSERT_EQ(f.editorActiveID, SettingsFixture::kOffice);
  f.store.conns.erase(f.store.conns.begin());  // the editor's Delete
  ASSERT_TRUE(d.save());

  EXPECT_EQ(f.store.conns.size(), 1u) << "recreated by the save";
  EXPECT_EQ(f.prefs.String("vpn_connection"), "");
  EXPECT_EQ(f.prefs.String("vpn_entry"), "");
  EXPECT_EQ(f.prefs.String("vpn_user"), "");
  EXPECT_NE(f.engine.Config()->VPNEntryName, "Office") << "this run still watches the deleted connection";

  // The next start lays the preferences over a configuration of its own.
  config::Config next;
  gui::applyPrefsToConfig(f.prefs, next, &f.store, nullptr);
  EXPECT_EQ(f.store.conns.size(), 1u) << "recreated at the next start";
  ASSERT_FALSE(f.store.conns.empty());
  EXPECT_EQ(f.store.conns[0].Name, "Home");
}

// The store a legacy migration writes to, taking its time (as one behind a
// keyring that asks for its password does).
class SlowStore final : public connstore::Store {
 public:
  explicit SlowStore(connstore::Store& inner) : inner_(inner) {}
  std::vector<vpnconn::Connection> List() const override { return inner_.List(); }
  std::optional<vpnconn::Connection> Get(std::string_view id) const override { return inner_.Get(id); }
  base::Result<void> Put(const vpnconn::Connection& c) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    return inner_.Put(c);
  }
  base::Result<void> Delete(std::string_view id) override { return inner_.Delete(id); }

 private:
  connstore::Store& inner_;
};

// A save that migrates the entry an older version watched (named only by
// the configuration) never holds the window while the store is written.
TEST(SettingsDialog, ASlowMigrationNeverHoldsTheWindow) {
  config::Config cfg = SettingsFixture::baseConfig();
  cfg.VPNEntryName = "Legacy VPN";
  SettingsFixture f(cfg);
  SlowStore slow(f.store);
  f.engine.store = &slow;
  gui::SettingsDialog& d = f.open();
  guitest::UIPauseMeter meter;
  std::optional<bool> saved;
  QTimer::singleShot(0, &d, [&] { saved = d.save(); });
  ASSERT_TRUE(guitest::processUntil([&] { return saved.has_value(); }, std::chrono::seconds(10)));
  EXPECT_TRUE(*saved);
  EXPECT_LE(meter.Largest(), guitest::kLongestUIPauseMs);
  EXPECT_TRUE(std::any_of(f.store.conns.begin(), f.store.conns.end(), [](const vpnconn::Connection& c) {
    return c.Name == "Legacy VPN";
  })) << "not migrated";
}

// A failing step keeps the dialog open with the error and writes no
// preference; the connection is saved before the lock tab is checked.
TEST(SettingsDialog, FailedSaveKeepsTheDialogOpenAndWritesNothing) {
  struct Case {
    const char* name;
    std::optional<base::Error> connectionError;
    std::string allowList;
    std::string shown;
  } cases[] = {
      {"ConnectionForm", base::Error("server: a server is required"), "10.0.0.0/8",
       "\u26a0 server: a server is required"},
      {"AllowList", std::nullopt, "10.0.0.0/8\n\nbad host!",
       "\u26a0 extra allowed endpoints: line 3 (\"bad host!\"): invalid hostname \"bad host!\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsFixture f;
    f.connectionError = c.connectionError;
    gui::SettingsDialog& d = f.open();
    type(d.Entry("retry_max"), "9");
    d.NetLock()->AllowEntry()->setPlainText(QString::fromStdString(c.allowList));

    d.SaveButton()->click();
    EXPECT_TRUE(d.isVisible());
    EXPECT_NE(d.result(), QDialog::Accepted);
    EXPECT_TRUE(d.ErrorLabel()->isVisible());
    EXPECT_EQ(d.ErrorLabel()->text().toStdString(), c.shown);
    EXPECT_EQ(f.connectionSaves, 1);
    EXPECT_TRUE(f.storedKeys().isEmpty()) << f.storedKeys().join(", ").toStdString();
    EXPECT_EQ(f.engine.configured.load(), 0);
    EXPECT_TRUE(f.calls.empty());

    // Mended, the next Save goes through.
    f.connectionError.reset();
    d.NetLock()->AllowEntry()->setPlainText("10.0.0.0/8");
    d.SaveButton()->click();
    EXPECT_FALSE(d.isVisible());
    EXPECT_EQ(f.prefs.Int("retry_max"), 9);
  }
}

// Saving the lock enabled while the helper that enforces it is absent:
// the first Save stops on the Network Lock tab with a warning and the
// button that installs the helper; a second Save keeps the setting.
TEST(SettingsDialog, SavingTheLockWithoutTheHelperWarnsOnTheLockTab) {
  using testsupport::FakeHelperServer;
  using testsupport::HelperReply;
  struct Case {
    const char* name;
    bool helperRuns;
    bool lockTicked;
    bool warns;
  } cases[] = {
      {"NoHelperLockOn", false, true, true},
      {"NoHelperLockOff", false, false, false},
      {"HelperRunsLockOn", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<FakeHelperServer> server;
    std::string endpoint;
    if (c.helperRuns) {
      server = std::make_unique<FakeHelperServer>(
          [](const std::string&) { return FakeHelperServer::line(R"({"v":1,"ok":true,"version":"1.0.40"})"); });
      endpoint = server->endpoint();
    } else {
      FakeHelperServer gone([](const std::string&) { return HelperReply{}; });
      endpoint = gone.endpoint();
    }
    SettingsFixture f;
    f.engine.helperClient = std::make_shared<helper::Client>(
        helper::NewPlatformDialer(endpoint, helper::CurrentUserPrincipal().value_or("")));
    gui::SettingsDialog& d = f.open();
    d.NetLock()->Enabled()->setChecked(c.lockTicked);
    d.Tabs()->setCurrentIndex(0);
    type(d.Entry("retry_max"), "9");
    QPushButton* install = d.NetLock()->WarningInstallButton();
    ASSERT_NE(install, nullptr);
    EXPECT_FALSE(install->isVisibleTo(d.NetLock()));

    d.SaveButton()->click();
    if (!c.warns) {
      EXPECT_FALSE(d.isVisible());
      EXPECT_EQ(f.prefs.Int("retry_max"), 9);
      continue;
    }
    EXPECT_TRUE(d.isVisible());
    EXPECT_EQ(d.Tabs()->tabText(d.Tabs()->currentIndex()).toStdString(), "Network Lock");
    EXPECT_TRUE(d.NetLock()->HelperWarning()->isVisible());
    EXPECT_TRUE(d.NetLock()->HelperWarning()->text().contains("helper service"))
        << d.NetLock()->HelperWarning()->text().toStdString();
    EXPECT_TRUE(install->isVisible());
    EXPECT_EQ(install->text(), QString::fromUtf8("Install Helper\u2026"));
    EXPECT_TRUE(f.storedKeys().isEmpty()) << f.storedKeys().join(", ").toStdString();
    EXPECT_EQ(f.engine.configured.load(), 0);
    EXPECT_EQ(f.connectionSaves, 0);

    // The offered button asks for the elevated installation.
    install->click();
    guitest::processPending();
    QMessageBox* confirm = nullptr;
    for (QMessageBox* b : d.findChildren<QMessageBox*>()) {
      if (b->isVisible() && b->windowTitle() == "Install Privileged Helper") confirm = b;
    }
    ASSERT_NE(confirm, nullptr);
    confirm->button(QMessageBox::No)->click();
    guitest::processPending();

    // Warned once, the user may keep the lock enabled without the helper.
    d.SaveButton()->click();
    EXPECT_FALSE(d.isVisible());
    EXPECT_TRUE(f.prefs.Bool("netlock_enabled", false));
    EXPECT_EQ(f.prefs.Int("retry_max"), 9);
  }
}

// The tray menu's "Settings" while the dialog is open brings that one to
// the front instead of opening a second one over it; once it is closed the
// next opening builds a fresh one.
TEST(SettingsDialog, ASecondOpeningRaisesTheOpenOne) {
  SettingsFixture f;
  QWidget window;
  window.show();
  auto visibleDialogs = [&] {
    int n = 0;
    for (auto* d : window.findChildren<gui::SettingsDialog*>()) n += d->isVisible() ? 1 : 0;
    return n;
  };
  gui::SettingsDialog* first = gui::openSettings(&window, f.deps());
  ASSERT_NE(first, nullptr);
  type(first->Entry("retry_max"), "9");
  gui::SettingsDialog* second = gui::openSettings(&window, f.deps());
  EXPECT_EQ(second, first);
  EXPECT_EQ(visibleDialogs(), 1);
  EXPECT_EQ(first->Entry("retry_max")->text(), "9") << "what the user typed stays";

  first->reject();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(visibleDialogs(), 0);
  gui::SettingsDialog* third = gui::openSettings(&window, f.deps());
  ASSERT_NE(third, nullptr);
  EXPECT_TRUE(third->isVisible());
  EXPECT_EQ(visibleDialogs(), 1);
  third->reject();
}

TEST(SettingsDialog, CancelWritesNothing) {
  SettingsFixture f;
  gui::SettingsDialog& d = f.open();
  type(d.Entry("retry_max"), "9");
  d.Check("alert_only")->setChecked(true);
  d.NetLock()->Enabled()->setChecked(false);
  f.makeActive(f.store.conns[0]);
  d.CancelButton()->click();
  EXPECT_FALSE(d.isVisible());
  EXPECT_EQ(d.result(), QDialog::Rejected);
  EXPECT_EQ(f.connectionSaves, 0);
  EXPECT_TRUE(f.storedKeys().isEmpty());
  EXPECT_EQ(f.engine.configured.load(), 0);
  EXPECT_TRUE(f.calls.empty());
}

TEST(SettingsDialog, AlertSoundBrowseAndClear) {
  struct Case {
    std::optional<std::string> chosen;
    std::string shown;
  } cases[] = {
      {"/C:/Users/me/bell.wav", "C:/Users/me/bell.wav"},
      {"/home/me/bell.WAV", "/home/me/bell.WAV"},
      {"/1:/odd.wav", "/1:/odd.wav"},
      {std::nullopt, "/usr/share/sounds/alert.wav"},  // cancelled: unchanged
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    SettingsFixture f;
    gui::SettingsDialog& d = f.open();
    f.chosenSound = c.chosen;
    QPushButton* browse = nullptr;
    QPushButton* clear = nullptr;
    for (QPushButton* b : d.findChildren<QPushButton*>()) {
      if (b->text() == QString::fromUtf8("Browse\u2026")) browse = b;
      if (b->text() == "Clear") clear = b;
    }
    ASSERT_TRUE(browse && clear);
    browse->click();
    EXPECT_EQ(d.Entry("alert_sound_file")->text().toStdString(), c.shown);
    clear->click();
    EXPECT_TRUE(d.Entry("alert_sound_file")->text().isEmpty());
  }
}

// "dark" switches at once; "system" afterwards keeps the dark theme until
// the next start.
TEST(SettingsDialog, ThemeSwitch) {
  const QPalette before = QApplication::palette();
  const QColor darkWindow(45, 45, 48);
  for (const char* choice : {"dark", "system"}) {
    SCOPED_TRACE(choice);
    SettingsFixture f;
    gui::SettingsDialog& d = f.open();
    d.Select("theme")->setCurrentText(choice);
    ASSERT_TRUE(d.save());
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), darkWindow);
  }
  SettingsFixture f;
  f.open().Select("theme")->setCurrentText("light");
  ASSERT_TRUE(f.dlg->save());
  EXPECT_NE(QApplication::palette().color(QPalette::Window), darkWindow);
  QApplication::setPalette(before);
}

// The contrast ratio of two colours as accessibility guidelines define it
// (1 to 21); 4.5 for text, 3 for the outline of a control.
double contrast(const QColor& a, const QColor& b) {
  auto lum = [](const QColor& c) {
    auto ch = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * ch(c.redF()) + 0.7152 * ch(c.greenF()) + 0.0722 * ch(c.blueF());
  };
  const double la = lum(a), lb = lum(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The best contrast any pixel of `img` has with `background`.
double bestContrast(const QImage& img, const QColor& background) {
  double best = 1;
  for (int y = 0; y < img.height(); ++y) {
    for (int x = 0; x < img.width(); ++x) best = std::max(best, contrast(img.pixelColor(x, y), background));
  }
  return best;
}

// The dark theme on the real dialog: placeholders, disabled controls and an
// unticked check box can be read on what they are drawn on.
TEST(SettingsDialog, DarkThemeIsReadable) {
  const QPalette before = QApplication::palette();
  const QString styleBefore = QApplication::style()->name();
  gui::applyTheme("dark");
  {
    SettingsFixture f;
    gui::SettingsDialog& d = f.open();
    const QPalette p = QApplication::palette();
    QLineEdit* repo = d.Entry("update_repo");
    repo->clear();
    ASSERT_FALSE(repo->placeholderText().isEmpty());
    EXPECT_GE(contrast(repo->palette().color(QPalette::PlaceholderText), repo->palette().color(QPalette::Base)), 4.5);

    // The lock off: its dependent controls are disabled.
    d.NetLock()->Enabled()->setChecked(false);
    QCheckBox* strict = d.NetLock()->Strict();
    ASSERT_FALSE(strict->isEnabled());
    const QPalette dp = strict->palette();
    EXPECT_GE(
        contrast(dp.color(QPalette::Disabled, QPalette::WindowText), dp.color(QPalette::Disabled, QPalette::Window)),
        3.0);
    EXPECT_GE(contrast(dp.color(QPalette::Disabled, QPalette::Text), dp.color(QPalette::Disabled, QPalette::Base)),
              3.0);

    // An unticked box, enabled, as the style draws it: its outline stands
    // out from the window.
    QCheckBox* lan = d.NetLock()->AllowLAN();
    d.NetLock()->Enabled()->setChecked(true);
    lan->setChecked(false);
    QStyleOptionButton opt;
    opt.initFrom(lan);
    opt.state |= QStyle::State_Off;
    const QRect box = lan->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &opt, lan);
    ASSERT_TRUE(box.isValid());
    const QImage shot = lan->grab(box).toImage();
    EXPECT_GE(bestContrast(shot, p.color(QPalette::Window)), 3.0);
  }
  QApplication::setStyle(QStyleFactory::create(styleBefore));
  QApplication::setPalette(before);
}

// Every control of every tab is reached by Tab from the tab bar, and Tab
// never stays inside the allow-list entry; Enter saves, Escape cancels.
TEST(SettingsDialog, Keyboard) {
  SettingsFixture f;
  gui::SettingsDialog& d = f.open();
  d.activateWindow();
  ASSERT_TRUE(guitest::processUntil([&] { return QApplication::activeWindow() == &d; }));
  // Keys as the platform delivers them, with their text: an editor types
  // what it is given.
  auto press = [](int key) {
    QWidget* w = QApplication::focusWidget();
    const QString text = key == Qt::Key_Tab ? "\t" : key == Qt::Key_Return ? "\r" : key == Qt::Key_Escape ? "\x1b" : "";
    QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier, text);
    QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QApplication::sendEvent(w, &down);
    QApplication::sendEvent(w, &up);
  };
  for (int tab = 0; tab < d.Tabs()->count(); ++tab) {
    SCOPED_TRACE(d.Tabs()->tabText(tab).toStdString());
    d.Tabs()->setCurrentIndex(tab);
    guitest::processPending();
    std::set<QWidget*> want{d.SaveButton(), d.CancelButton()};
    for (QWidget* w : d.Tabs()->currentWidget()->findChildren<QWidget*>()) {
      if (w->isVisibleTo(&d) && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus) && !qobject_cast<QScrollArea*>(w))
        want.insert(w);
    }
    if (QWidget* page = d.Tabs()->currentWidget(); page->focusPolicy() & Qt::TabFocus) want.insert(page);
    // From the tab bar into the page, through it, then Cancel, Save and
    // back to the tab bar.
    d.Tabs()->tabBar()->setFocus();
    std::vector<QWidget*> order;
    for (int i = 0; i < 60 && (order.empty() || order.back() != d.Tabs()->tabBar()); ++i) {
      press(Qt::Key_Tab);
      order.push_back(QApplication::focusWidget());
    }
    ASSERT_GE(order.size(), 4u);
    EXPECT_TRUE(d.Tabs()->currentWidget()->isAncestorOf(order.front()));
    EXPECT_EQ(std::vector<QWidget*>(order.end() - 3, order.end()),
              (std::vector<QWidget*>{d.CancelButton(), d.SaveButton(), d.Tabs()->tabBar()}));
    const std::set<QWidget*> seen(order.begin(), order.end());
    for (QWidget* w : want) {
      EXPECT_TRUE(seen.count(w)) << "not reached: " << w->metaObject()->className() << " "
                                 << w->objectName().toStdString();
    }
    EXPECT_EQ(seen.size(), want.size() + 1) << "a stop that is no control";
  }
  EXPECT_FALSE(d.NetLock()->AllowEntry()->toPlainText().contains('\t'));

  d.Tabs()->setCurrentIndex(3);
  d.Entry("reconnect_success_timeout_sec")->setFocus();
  type(d.Entry("reconnect_success_timeout_sec"), "20");
  press(Qt::Key_Return);
  EXPECT_EQ(d.result(), QDialog::Accepted);
  EXPECT_EQ(f.prefs.Int("reconnect_success_timeout_sec"), 20);

  SettingsFixture g;
  gui::SettingsDialog& e = g.open();
  e.activateWindow();
  ASSERT_TRUE(guitest::processUntil([&] { return QApplication::activeWindow() == &e; }));
  e.Entry("retry_max")->setFocus();
  type(e.Entry("retry_max"), "9");
  press(Qt::Key_Escape);
  EXPECT_EQ(e.result(), QDialog::Rejected);
  EXPECT_FALSE(e.isVisible());
  EXPECT_TRUE(g.storedKeys().isEmpty());
}

}  // namespace
