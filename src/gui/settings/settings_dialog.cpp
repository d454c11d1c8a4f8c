#include "gui/settings/settings_dialog.h"

#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <thread>

#include "base/text.h"
#include "gui/overlay.h"
#include "gui/plain_text.h"
#include "gui/settings/connections/connection_tab_factory.h"
#include "gui/settings/form_rules.h"
#include "gui/settings/form_widgets.h"
#include "gui/theme.h"
#include "gui/ui_thread.h"
#include "runtime/active.h"

namespace gui {
namespace {

QString q(const std::string& s) {
  return QString::fromStdString(s);
}

std::string text(const QLineEdit* e) {
  return e->text().toStdString();
}

// A select's value as saved: the chosen option trimmed and lower-cased,
// empty when none is chosen.
std::string selected(const QComboBox* c) {
  return base::asciiLower(base::trimmed(c->currentText().toStdString()));
}

// The option a select starts on: the value lower-cased (not trimmed, so a
// stored value with blanks around it matches no option), or `fallback` when
// the value is blank.
std::string initialOption(const std::string& value, const char* fallback) {
  return base::trimmed(value).empty() ? std::string(fallback) : base::asciiLower(value);
}

std::int64_t wholeSeconds(base::Duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

std::int64_t wholeMinutes(base::Duration d) {
  return std::chrono::duration_cast<std::chrono::minutes>(d).count();
}

// The first value a reconnect-result timeout shows and falls back to.
std::int64_t successTimeout(const config::Config& cfg) {
  return cfg.ReconnectSuccessTimeoutSec < 1 ? 8 : cfg.ReconnectSuccessTimeoutSec;
}

std::int64_t updateMinutes(const config::Config& cfg) {
  const std::int64_t m = wholeMinutes(cfg.UpdateInterval);
  return m <= 0 ? 360 : m;
}

QFormLayout* formPage(QWidget* page) {
  auto* outer = new QVBoxLayout(page);
  auto* form = new QFormLayout;
  form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  outer->addLayout(form);
  outer->addStretch();
  return form;
}

}  // namespace

SettingsDialog::SettingsDialog(QWidget* parent, SettingsDeps deps) : QDialog(parent), d_(std::move(deps)) {
  setWindowTitle("Settings");
  resize(700, 580);
  const config::Config cfg = *d_.engine->Config();

  // Widgets join the Tab key's order as they are made: the tabs first, then
  // their content in tab order, then the buttons.
  tabs_ = new QTabWidget(this);
  tabs_->setTabPosition(QTabWidget::North);

  if (auto active = runtime::resolveActiveConnection(cfg, d_.engine->Store(), d_.prefs)) activeID_ = active->ID;
  const auto recordActive = [this](const vpnconn::Connection& c) { activeID_ = c.ID; };
  // The connection editor over the engine unless the caller brings its own.
  if (!d_.connections) d_.connections = NewConnectionTabFactory(*d_.engine);
  connections_ = d_.connections(this, activeID_, recordActive);
  tabs_->addTab(connections_->Content(), "Connections");

  // The lock tab is taller than the dialog leaves room for on a small
  // screen; it scrolls instead of squeezing its list.
  auto* lockScroll = new QScrollArea(this);
  lockScroll->setWidgetResizable(true);
  lockScroll->setFrameShape(QFrame::NoFrame);
  lockScroll->setFocusPolicy(Qt::NoFocus);
  netlock_ = newNetLockUI(lockScroll, cfg, d_.engine->HelperClient(), d_.engine->Logger(), d_.netlock);
  lockScroll->setWidget(netlock_->buildTabContent());
  netlockPage_ = lockScroll;
  tabs_->addTab(lockScroll, "Network Lock");
  tabs_->addTab(buildGeneral(cfg), "General");
  tabs_->addTab(buildReconnect(cfg), "Reconnect");
  tabs_->addTab(buildAlerts(cfg), "Alerts && UI");  // "&&": a plain "&", not a mnemonic
  tabs_->addTab(buildLogging(cfg), "Logging");
  tabs_->addTab(buildUpdates(cfg), "Updates");

  error_ = plainLabel({}, this);
  error_->setWordWrap(true);
  error_->setStyleSheet("color: rgb(200, 40, 40);");
  error_->hide();
  cancelBtn_ = new QPushButton("Cancel", this);
  saveBtn_ = new QPushButton("Save", this);
  // Enter saves from anywhere in the dialog except a multi-line entry;
  // Escape cancels (QDialog's own key handling).
  cancelBtn_->setAutoDefault(false);
  saveBtn_->setAutoDefault(true);
  saveBtn_->setDefault(true);
  connect(cancelBtn_, &QPushButton::clicked, this, [this] { reject(); });
  connect(saveBtn_, &QPushButton::clicked, this, [this] { runUIFunc([this] { (void)save(); }); });

  auto* bottom = new QHBoxLayout;
  bottom->addWidget(error_, 1);
  bottom->addStretch();
  bottom->addWidget(cancelBtn_);
  bottom->addWidget(saveBtn_);
  auto* root = new QVBoxLayout(this);
  root->addWidget(tabs_, 1);
  root->addLayout(bottom);
}

// The editor is destroyed before its widgets (the tab widget's pages go
// with the dialog's children): the seam hands the widget to the dialog.
SettingsDialog::~SettingsDialog() = default;

QLineEdit* SettingsDialog::entry(const std::string& key, const std::string& value, QWidget* parent) {
  auto* e = new QLineEdit(q(value), parent);
  e->setObjectName(q(key));
  controls_[key] = e;
  return e;
}

QCheckBox* SettingsDialog::check(const std::string& key, const char* label, bool value, QWidget* parent) {
  auto* c = new QCheckBox(QString::fromUtf8(label), parent);
  c->setObjectName(q(key));
  c->setChecked(value);
  controls_[key] = c;
  return c;
}

QComboBox* SettingsDialog::select(const std::string& key, std::initializer_list<const char*> options,
                                  const std::string& value, QWidget* parent) {
  auto* c = new QComboBox(parent);
  c->setObjectName(q(key));
  for (const char* o : options) c->addItem(QString::fromUtf8(o));
  c->setCurrentIndex(c->findText(q(value)));  // -1, nothing chosen, when no option matches
  controls_[key] = c;
  return c;
}

QLineEdit* SettingsDialog::Entry(const std::string& key) const {
  const auto it = controls_.find(key);
  return it == controls_.end() ? nullptr : qobject_cast<QLineEdit*>(it->second);
}

QCheckBox* SettingsDialog::Check(const std::string& key) const {
  const auto it = controls_.find(key);
  return it == controls_.end() ? nullptr : qobject_cast<QCheckBox*>(it->second);
}

QComboBox* SettingsDialog::Select(const std::string& key) const {
  const auto it = controls_.find(key);
  return it == controls_.end() ? nullptr : qobject_cast<QComboBox*>(it->second);
}

QWidget* SettingsDialog::buildGeneral(const config::Config& cfg) {
  auto* page = new QWidget;
  auto* form = formPage(page);
  form->addRow("Check interval (sec)",
               entry("check_interval_sec", std::to_string(wholeSeconds(cfg.CheckInterval)), page));
  form->addRow("Retry interval (sec)",
               entry("retry_interval_sec", std::to_string(wholeSeconds(cfg.RetryInterval)), page));
  form->addRow("Retry max attempts", entry("retry_max", std::to_string(cfg.RetryMax), page));
  form->addRow("Notifications", check("notify_enabled", "Enable notifications", cfg.Notifications, page));
  return page;
}

QWidget* SettingsDialog::buildReconnect(const config::Config& cfg) {
  auto* page = new QWidget;
  auto* form = formPage(page);
  form->addRow("Reconnect success timeout (sec)",
               entry("reconnect_success_timeout_sec", std::to_string(successTimeout(cfg)), page));
  form->addRow("Show success popup", check("show_reconnect_success_popup", "Show popup on reconnect success",
                                           cfg.ReconnectSuccessPopupEnabled, page));
  form->addRow("Success sound (Windows)",
               check("reconnect_success_sound_enabled", "Play sound on auto-reconnect success (Windows)",
                     cfg.ReconnectSuccessSoundEnabled, page));
  return page;
}

QWidget* SettingsDialog::buildAlerts(const config::Config& cfg) {
  auto* page = new QWidget;
  auto* form = formPage(page);

  auto* soundCell = new QWidget(page);
  auto* soundBox = new QVBoxLayout(soundCell);
  soundBox->setContentsMargins(0, 0, 0, 0);
  QLineEdit* sound = entry("alert_sound_file", cfg.AlertSoundPath, soundCell);
  sound->setPlaceholderText("Optional .wav file to play on disconnect");
  soundBox->addWidget(sound);
  auto* soundButtons = new QHBoxLayout;
  auto* browse = new QPushButton(QString::fromUtf8("Browse\u2026"), soundCell);
  auto* clear = new QPushButton("Clear", soundCell);
  connect(browse, &QPushButton::clicked, this, [this] { runUIFunc([this] { browseSound(); }); });
  connect(clear, &QPushButton::clicked, this, [sound] { sound->clear(); });
  soundButtons->addWidget(browse);
  soundButtons->addWidget(clear);
  soundButtons->addStretch();
  soundBox->addLayout(soundButtons);
  form->addRow("Alert sound (.wav)", soundCell);

  auto* minCell = new QWidget(page);
  auto* minBox = new QVBoxLayout(minCell);
  minBox->setContentsMargins(0, 0, 0, 0);
  minBox->setSpacing(1);
  QLineEdit* minimum =
      entry("alert_min_duration_sec", std::to_string(config::ClampAlertMinDuration(cfg.AlertMinDurationSec)), minCell);
  minimum->setPlaceholderText("0 = stop as soon as dismissed");
  minBox->addWidget(minimum);
  alertMinMark_ = new QLabel(q(alertMinValidationText()), minCell);
  alertMinMark_->setStyleSheet("color: rgb(200, 40, 40);");
  alertMinMark_->hide();
  minBox->addWidget(alertMinMark_);
  minBox->addWidget(
      hintLabel("Sound keeps playing at least this long, even if dismissed or reconnected sooner", minCell));
  connect(minimum, &QLineEdit::textChanged, this, [this] { markAlertMin(); });
  form->addRow("Minimum alert sound time (sec)", minCell);

  form->addRow("Disconnect behavior",
               check("alert_only", "Alert only: do not reconnect automatically on disconnect", cfg.AlertOnly, page));
  form->addRow("Theme", select("theme", {"system", "light", "dark"}, initialOption(cfg.Theme, "system"), page));
  markAlertMin();
  return page;
}

QWidget* SettingsDialog::buildLogging(const config::Config& cfg) {
  auto* page = new QWidget;
  auto* form = formPage(page);
  form->addRow("Log level",
               select("log_level", {"debug", "info", "warn", "error"}, initialOption(cfg.LogLevel, "info"), page));
  form->addRow("Log max size (MB)", entry("log_max_size_mb", std::to_string(cfg.LogMaxSizeMB), page));
  form->addRow("Log max backups", entry("log_max_backups", std::to_string(cfg.LogMaxBackups), page));
  form->addRow("Log max age (days)", entry("log_max_age_days", std::to_string(cfg.LogMaxAgeDays), page));
  form->addRow("Log compress", check("log_compress", "Compress rotated logs", cfg.LogCompress, page));
  return page;
}

QWidget* SettingsDialog::buildUpdates(const config::Config& cfg) {
  auto* page = new QWidget;
  auto* form = formPage(page);
  QLineEdit* repo = entry("update_repo", base::trimmed(cfg.UpdateRepo), page);
  repo->setPlaceholderText("owner/repo, e.g. myuser/Telvix");
  form->addRow("Update repo (owner/repo)", repo);
  form->addRow("Update channel", select("update_channel", {"stable", "beta"},
                                        base::trimmed(cfg.UpdateChannel) == "beta" ? "beta" : "stable", page));
  form->addRow("Update interval (min)", entry("update_interval_min", std::to_string(updateMinutes(cfg)), page));
  form->addRow("Auto-download updates",
               check("auto_download_updates", "Auto-download updates when available", cfg.AutoDownloadUpdates, page));
  form->addRow("Apply update on exit",
               check("apply_update_on_exit", "Apply downloaded update on exit/restart", cfg.ApplyUpdateOnExit, page));
  form->addRow("Disable auto-update", check("update_disabled", "Disable auto-update system", cfg.UpdateDisabled, page));
  form->addRow("Require signature", check("update_require_signature", "Require signed updates (.sig + public key)",
                                          cfg.UpdateRequireSignature, page));
  return page;
}

// The mark only tells the user; Save clamps whatever is typed.
void SettingsDialog::markAlertMin() {
  QLineEdit* e = Entry("alert_min_duration_sec");
  const bool valid = validAlertMinText(text(e));
  alertMinMark_->setVisible(!valid);
  e->setStyleSheet(valid ? QString() : QString("QLineEdit { border: 1px solid rgb(200, 40, 40); }"));
  e->setToolTip(valid ? QString() : q(alertMinValidationText()));
}

void SettingsDialog::browseSound() {
  std::optional<std::string> chosen;
  if (d_.chooseSound) {
    chosen = d_.chooseSound(this);
  } else {
    const QString path =
        QFileDialog::getOpenFileName(this, "Alert sound", fileDialogFolder(), "WAV sound (*.wav *.WAV)");
    if (!path.isEmpty()) chosen = path.toStdString();
  }
  if (chosen && !chosen->empty()) Entry("alert_sound_file")->setText(q(soundPathFromDialog(*chosen)));
}

void SettingsDialog::writeForms(const config::Config& cfg) {
  Prefs& p = *d_.prefs;
  p.SetInt("check_interval_sec", atoiSafe(text(Entry("check_interval_sec")), wholeSeconds(cfg.CheckInterval)));
  p.SetInt("retry_interval_sec", atoiSafe(text(Entry("retry_interval_sec")), wholeSeconds(cfg.RetryInterval)));
  p.SetInt("retry_max", atoiSafe(text(Entry("retry_max")), cfg.RetryMax));
  p.SetBool("notify_enabled", Check("notify_enabled")->isChecked());

  p.SetInt(
      "reconnect_success_timeout_sec",
      std::clamp<std::int64_t>(atoiSafe(text(Entry("reconnect_success_timeout_sec")), successTimeout(cfg)), 2, 300));
  p.SetBool("show_reconnect_success_popup", Check("show_reconnect_success_popup")->isChecked());
  p.SetBool("reconnect_success_sound_enabled", Check("reconnect_success_sound_enabled")->isChecked());

  p.SetString("alert_sound_file", base::trimmed(text(Entry("alert_sound_file"))));
  p.SetBool("alert_sound_file_set", true);
  const auto minimum = parseDecimal(text(Entry("alert_min_duration_sec")));
  p.SetInt("alert_min_duration_sec", config::ClampAlertMinDuration(minimum.value_or(cfg.AlertMinDurationSec)));
  p.SetBool("alert_min_duration_set", true);
  p.SetBool("alert_only", Check("alert_only")->isChecked());
  p.SetString("theme", selected(Select("theme")));

  p.SetString("log_level", selected(Select("log_level")));
  p.SetInt("log_max_size_mb", atoiSafe(text(Entry("log_max_size_mb")), cfg.LogMaxSizeMB));
  p.SetInt("log_max_backups", atoiSafe(text(Entry("log_max_backups")), cfg.LogMaxBackups));
  p.SetInt("log_max_age_days", atoiSafe(text(Entry("log_max_age_days")), cfg.LogMaxAgeDays));
  p.SetBool("log_compress", Check("log_compress")->isChecked());

  p.SetString("update_repo", base::trimmed(text(Entry("update_repo"))));
  p.SetString("update_channel", selected(Select("update_channel")));
  p.SetInt("update_interval_min",
           std::clamp<std::int64_t>(atoiSafe(text(Entry("update_interval_min")), wholeMinutes(cfg.UpdateInterval)), 15,
                                    10080));
  p.SetBool("auto_download_updates", Check("auto_download_updates")->isChecked());
  p.SetBool("apply_update_on_exit", Check("apply_update_on_exit")->isChecked());
  p.SetBool("update_disabled", Check("update_disabled")->isChecked());
  p.SetBool("update_require_signature", Check("update_require_signature")->isChecked());
}

void SettingsDialog::showError(const base::Error& err) {
  error_->setText(QString::fromUtf8("\u26a0 ") + q(err.message()));
  error_->show();
}

bool SettingsDialog::save() {
  // A lock enabled without the helper that enforces it blocks nothing: the
  // first Save stops before anything is written and shows the user why, with
  // the button that installs the helper.
  if (!helperWarned_ && netlock_->warnIfHelperMissing()) {
    helperWarned_ = true;
    tabs_->setCurrentWidget(netlockPage_);
    return false;
  }
  // Fallbacks and clamps start from the configuration in force now.
  config::Config cfg = *d_.engine->Config();

  if (auto err = connections_->SaveCurrentConnection()) {
    showError(*err);
    return false;
  }
  if (auto err = netlock_->saveSettings(*d_.prefs, cfg)) {
    showError(*err);
    return false;
  }
  connstore::Store* store = d_.engine->Store();
  if (const auto conn = store && !activeID_.empty() ? store->Get(activeID_) : std::nullopt) {
    d_.prefs->SetString("vpn_connection", activeID_);
    d_.prefs->SetString("vpn_entry", conn->Name);
    d_.prefs->SetString("vpn_user", conn->Username);
  } else if (store && !activeID_.empty()) {
    // The watched connection was deleted. Nothing may name it any more: an
    // entry name left behind would bring it back at the next start as an
    // untyped imported connection (the legacy migration), and this run
    // would go on watching it. The first stored connection, if any, is
    // watched instead.
    for (const char* key : {"vpn_connection", "vpn_entry", "vpn_user"}) d_.prefs->SetString(key, "");
    cfg.VPNConnection.clear();
    cfg.VPNEntryName.clear();
    cfg.VPNUsername.clear();
    activeID_.clear();
  }
  writeForms(cfg);
  if (auto* qp = dynamic_cast<QtPrefs*>(d_.prefs)) qp->Sync();

  // The legacy migration and the import of the OS's profiles may write the
  // keyring and run the OS's tools: they run on a task while the window
  // goes on (the user's input waits), then the preferences are laid over.
  config::Config named = cfg;
  overlayEntry(*d_.prefs, named);
  waitResponsive([](std::function<void()> fn) { std::thread(std::move(fn)).detach(); }, callOnMain,
                 [store = d_.engine->Store(), secrets = d_.engine->Secrets(), entry = named.VPNEntryName,
                  user = named.VPNUsername] { prepareStore(store, secrets, entry, user); });
  applyPrefsToConfig(*d_.prefs, cfg, d_.engine->Store(), d_.engine->Secrets(), nullptr, false);
  applyTheme(cfg.Theme);

  // The monitor took its own copy of the configuration when it was made:
  // only a new one sees the saved values.
  const bool wasRunning = d_.running && d_.running();
  if (d_.stopMonitoring) d_.stopMonitoring();
  if (auto err = d_.engine->Configure(config::Share(cfg), d_.prefs)) {
    d_.engine->Logger().warn("failed to apply saved settings", {logging::Error(*err)});
  }
  if (wasRunning && d_.startMonitoring) d_.startMonitoring();
  if (d_.saved) d_.saved(cfg);

  accept();
  return true;
}

SettingsDialog* openSettings(QWidget* parent, SettingsDeps deps) {
  // One dialog at a time: a second one over the first (the tray menu still
  // answers while the dialog is up) would save over what the first saves.
  // A closed one may linger until it is deleted; it does not count.
  if (parent) {
    for (auto* open : parent->findChildren<SettingsDialog*>(QString(), Qt::FindDirectChildrenOnly)) {
      if (!open->isVisible()) continue;
      open->raise();
      open->activateWindow();
      return open;
    }
  }
  auto* dlg = new SettingsDialog(parent, std::move(deps));
  dlg->setAttribute(Qt::WA_DeleteOnClose);
  dlg->setWindowModality(Qt::ApplicationModal);
  dlg->show();
  dlg->raise();
  dlg->activateWindow();
  return dlg;
}

}  // namespace gui
