#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "config/config.h"
#include "gui/engine.h"
#include "gui/prefs.h"
#include "gui/settings/connection_tab.h"
#include "gui/settings/netlock_tab.h"

namespace gui {

// What one opening of the settings dialog works with.
struct SettingsDeps {
  Engine* engine = nullptr;
  Prefs* prefs = nullptr;
  // Builds the "Connections" tab; when empty, the connection editor over
  // the engine.
  ConnectionTabFactory connections;
  // The tray application's monitoring: its running flag, start and stop.
  std::function<bool()> running;
  std::function<void()> startMonitoring, stopMonitoring;
  // Told the configuration a save put in force, after the monitor was
  // rebuilt (the status handler and the lock label read it).
  std::function<void(const config::Config&)> saved;
  NetLockDeps netlock;
  // Asks for the alert sound file; nothing when the user cancels. Empty:
  // the toolkit's file-open dialog.
  std::function<std::optional<std::string>(QWidget* parent)> chooseSound;
};

// The settings dialog: the connection editor, the network lock tab and the
// five forms of the program's settings. Save writes every value to the
// preferences, lays them over the configuration in force, switches the
// theme and rebuilds the monitor; Cancel writes nothing.
class SettingsDialog : public QDialog {
  Q_OBJECT

 public:
  SettingsDialog(QWidget* parent, SettingsDeps deps);
  ~SettingsDialog() override;

  // Save's steps in order; the first failure is shown in the error label
  // and the dialog stays open. True when everything was saved and the
  // dialog closed.
  bool save();

  // For tests and screenshots. Form controls are found by the preference
  // key they are saved under.
  QTabWidget* Tabs() const { return tabs_; }
  NetLockUI* NetLock() const { return netlock_; }
  QLabel* ErrorLabel() const { return error_; }
  QPushButton* SaveButton() const { return saveBtn_; }
  QPushButton* CancelButton() const { return cancelBtn_; }
  QLineEdit* Entry(const std::string& key) const;
  QCheckBox* Check(const std::string& key) const;
  QComboBox* Select(const std::string& key) const;
  // The minimum alert time's validation mark; hidden while the text is valid.
  QLabel* AlertMinMark() const { return alertMinMark_; }
  const std::string& ActiveConnectionID() const { return activeID_; }

 private:
  QWidget* buildGeneral(const config::Config& cfg);
  QWidget* buildReconnect(const config::Config& cfg);
  QWidget* buildAlerts(const config::Config& cfg);
  QWidget* buildLogging(const config::Config& cfg);
  QWidget* buildUpdates(const config::Config& cfg);
  QLineEdit* entry(const std::string& key, const std::string& value, QWidget* parent);
  QCheckBox* check(const std::string& key, const char* text, bool value, QWidget* parent);
  QComboBox* select(const std::string& key, std::initializer_list<const char*> options, const std::string& value,
                    QWidget* parent);
  void browseSound();
  void markAlertMin();
  void writeForms(const config::Config& cfg);
  void showError(const base::Error& err);

  SettingsDeps d_;
  std::string activeID_;
  std::unique_ptr<ConnectionTab> connections_;
  NetLockUI* netlock_ = nullptr;
  QWidget* netlockPage_ = nullptr;
  // The missing helper was pointed out once; the next Save keeps the lock
  // setting as it is.
  bool helperWarned_ = false;
  QTabWidget* tabs_ = nullptr;
  QLabel* error_ = nullptr;
  QPushButton* cancelBtn_ = nullptr;
  QPushButton* saveBtn_ = nullptr;
  QLabel* alertMinMark_ = nullptr;
  std::map<std::string, QWidget*> controls_;
};

// Builds a fresh settings dialog over `parent` and shows it; it deletes
// itself when closed. While one is open over `parent` that one is raised
// and returned instead.
SettingsDialog* openSettings(QWidget* parent, SettingsDeps deps);

}  // namespace gui
