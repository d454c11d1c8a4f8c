/*
 * Gives a test a settings dialog whose engine, connection store and connection editor are fakes
 * and whose callbacks write into public fields. A test sets the fields, calls open(), acts on the
 * dialog and reads the fields back. Monitoring starts, stops and saves land in one list, calls, so
 * their order can be checked too. The dialog keeps pointers and lambdas into the fixture, so the
 * fixture must stay in place while a dialog exists.
 */
#pragma once

#include <QLineEdit>
#include <QSettings>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../fakes.h"
#include "base/fs.h"
#include "gui/settings/settings_dialog.h"
#include "support/memory_store.h"
#include "support/temp_dir.h"

namespace guitest {

// The connection editor as the dialog sees it: a form of one entry whose
// save succeeds or fails as the test says.
class FakeConnectionTab final : public gui::ConnectionTab {
 public:
  FakeConnectionTab(QWidget* parent, const std::optional<base::Error>& result, int& saves)
      : widget_(new QLineEdit("Office", parent)), result_(result), saves_(saves) {
    widget_->setObjectName("connection name");
  }
  QWidget* Content() override { return widget_; }
  std::optional<base::Error> SaveCurrentConnection() override {
    ++saves_;
    return result_;
  }

 private:
  QLineEdit* widget_;
  // Refers to a field of the fixture, so a test can set the error after the dialog is open and the
  // next save returns it.
  const std::optional<base::Error>& result_;
  int& saves_;
};

// One opening of the settings dialog over a fake engine, a store of two
// connections and preferences in a file of the test's own.
struct SettingsFixture {
  static config::Config baseConfig() {
    config::Config c;
    c.CheckInterval = std::chrono::seconds(5);
    c.RetryInterval = std::chrono::seconds(10);
    c.RetryMax = 4;
    c.Notifications = true;
    c.ReconnectSuccessTimeoutSec = 0;
    c.ReconnectSuccessPopupEnabled = true;
    c.AlertSoundPath = "/usr/share/sounds/alert.wav";
    c.AlertMinDurationSec = 45;
    c.LogMaxSizeMB = 10;
    c.LogMaxBackups = 3;
    c.LogMaxAgeDays = 7;
    c.LogCompress = true;
    c.UpdateRepo = " me/Telvix ";
    c.UpdateChannel = "stable";
    c.ApplyUpdateOnExit = true;
    c.UpdateRequireSignature = true;
    c.NetLockEnabled = true;
    c.NetLockAllowDNS = true;
    c.NetLockAllow = {"10.0.0.0/8"};
    return c;
  }

  explicit SettingsFixture(config::Config cfg = baseConfig()) : engine(std::move(cfg)) {
    store.sortedByName = true;
    store.conns = {
        vpnconn::Connection{.ID = kOffice, .Name = "Office", .Type = "l2tp", .Username = "alice"},
        vpnconn::Connection{.ID = kHome, .Name = "Home", .Type = "openvpn"},
    };
    engine.store = &store;
  }

  // A second call builds the new dialog before the old one is destroyed; references returned
  // earlier then dangle.
  gui::SettingsDialog& open() {
    dlg = std::make_unique<gui::SettingsDialog>(nullptr, deps());
    dlg->show();
    return *dlg;
  }

  gui::SettingsDeps deps() {
    gui::SettingsDeps d;
    d.engine = &engine;
    d.prefs = &prefs;
    d.connections = [this](QWidget* parent, std::string activeID,
                           std::function<void(const vpnconn::Connection&)> onActiveChange) {
      editorActiveID = std::move(activeID);
      makeActive = std::move(onActiveChange);
      return std::make_unique<FakeConnectionTab>(parent, connectionError, connectionSaves);
    };
    d.running = [this] { return running; };
    d.startMonitoring = [this] {
      // Records the engine's configured count at this moment, which shows whether monitoring
      // started before or after the new settings arrived.
      calls.push_back("start after " + std::to_string(engine.configured.load()) + " configure");
      running = true;
    };
    d.stopMonitoring = [this] {
      calls.push_back("stop");
      running = false;
    };
    d.saved = [this](const config::Config&) { calls.push_back("saved"); };
    d.chooseSound = [this](QWidget*) { return chosenSound; };
    // This and post run the function at once on the calling thread, so nothing handed to them is
    // still waiting when the call returns.
    d.netlock.spawn = [](std::function<void()> fn) { fn(); };
    d.netlock.post = [](std::function<void()> fn) { fn(); };
    return d;
  }

  // Every key in the preference file.
  QStringList storedKeys() {
    prefs.Sync();
    return QSettings(QString::fromStdString(base::utf8FromPath(dir / "prefs.ini")), QSettings::IniFormat).allKeys();
  }

  static constexpr const char* kOffice = "0123456789abcdef0123456789abcdef";
  static constexpr const char* kHome = "fedcba9876543210fedcba9876543210";

  // Must come before prefs, whose initializer builds its path from it.
  testsupport::TempDir dir;
  gui::QtPrefs prefs{base::utf8FromPath(dir / "prefs.ini")};
  testsupport::MemoryStore store;
  FakeEngine engine;
  std::optional<base::Error> connectionError;
  int connectionSaves = 0;
  std::string editorActiveID;
  std::function<void(const vpnconn::Connection&)> makeActive;
  std::optional<std::string> chosenSound;
  bool running = false;
  std::vector<std::string> calls;
  // Declared last so that it is destroyed first, while the engine, preferences and fields it
  // points to still exist.
  std::unique_ptr<gui::SettingsDialog> dlg;
};

}  // namespace guitest
