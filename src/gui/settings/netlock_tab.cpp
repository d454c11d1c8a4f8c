#include "gui/settings/netlock_tab.h"

#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>
#include <chrono>
#include <thread>

#include "base/context.h"
#include "base/text.h"
#include "gui/plain_text.h"
#include "gui/settings/form_widgets.h"
#include "helper/client.h"
#include "netlock/allow_list.h"

namespace gui {
namespace {

QString q(const std::string& s) {
  return QString::fromStdString(s);
}

// The helper answers a version request at once when it runs; two seconds
// tell a hung or absent helper from a busy one.
constexpr auto kHelperVersionDeadline = std::chrono::seconds(2);
// After an elevation prompt was launched the helper needs a moment to
// start before the status is asked again.
constexpr int kRecheckDelayMs = 3000;

// A check box with its hint below it, as one form row.
QWidget* withHint(QCheckBox* box, const char* hint, QWidget* parent) {
  auto* cell = new QWidget(parent);
  auto* v = new QVBoxLayout(cell);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(1);
  v->addWidget(box);
  v->addWidget(hintLabel(QString::fromUtf8(hint), cell));
  return cell;
}

std::string helperStatusText(const base::Result<std::string>& version) {
  if (version) return "Helper Status: Running (Version " + *version + ")";
  return "Helper Status: Not running or not installed (" + version.error().message() + ")";
}

}  // namespace

std::vector<std::string> allowLines(const std::string& text) {
  std::vector<std::string> lines;
  for (const auto& line : base::split(text, "\n")) {
    if (std::string t = base::trimmed(line); !t.empty()) lines.push_back(std::move(t));
  }
  return lines;
}

std::optional<base::Error> checkAllowText(const std::string& text) {
  std::vector<std::string> lines;
  bool any = false;
  for (const auto& line : base::split(text, "\n")) {
    lines.push_back(base::trimmed(line));
    any = any || !lines.back().empty();
  }
  if (!any) return std::nullopt;
  // The blank lines go along (the parser skips them but counts them), so
  // that a reported line number is the line the user sees in the entry.
  if (auto parsed = netlock::ParseAllow(lines); !parsed) return parsed.error();
  return std::nullopt;
}

NetLockUI::NetLockUI(QWidget* parent, const config::Config& cfg, std::shared_ptr<helper::Client> helperClient,
                     logging::Logger logger, NetLockDeps deps)
    : QWidget(parent), helperClient_(std::move(helperClient)), logger_(std::move(logger)), d_(std::move(deps)) {
  if (!d_.spawn) d_.spawn = [](std::function<void()> fn) { std::thread(std::move(fn)).detach(); };
  if (!d_.post) d_.post = callOnMain;
  if (!d_.delay) d_.delay = [this](int ms, std::function<void()> fn) { QTimer::singleShot(ms, this, std::move(fn)); };
  build(cfg);
  checkHelperStatus();
  updateState();
}

NetLockUI* newNetLockUI(QWidget* parent, const config::Config& cfg, std::shared_ptr<helper::Client> helperClient,
                        logging::Logger logger, NetLockDeps deps) {
  return new NetLockUI(parent, cfg, std::move(helperClient), std::move(logger), std::move(deps));
}

void NetLockUI::build(const config::Config& cfg) {
  chkEnabled_ = new QCheckBox("Enable network lock (kill switch)", this);
  chkAllowLAN_ = new QCheckBox("Allow local network (LAN) while locked", this);
  chkAllowDNS_ = new QCheckBox("Allow DNS traffic while locked (port 53 UDP/TCP)", this);
  chkStrict_ = new QCheckBox("Strict mode: keep lock active if Telvix exits unexpectedly", this);
  allowEntry_ = new QPlainTextEdit(this);
  allowErrLabel_ = plainLabel({}, this);
  helperStatusLabel_ = plainLabel(QString::fromUtf8("Checking helper service status\u2026"), this);
  btnInstallHelper_ = new QPushButton(QString::fromUtf8("Install / Update Helper\u2026"), this);
  btnRemoveHelper_ = new QPushButton(QString::fromUtf8("Uninstall Helper\u2026"), this);
  btnRefreshHelper_ = new QPushButton("Refresh Status", this);
  mobileGuidanceLabel_ = new QLabel(this);
  mobileGuidanceLabel_->setWordWrap(true);
  mobileGuidanceLabel_->hide();

  auto* root = new QVBoxLayout(this);
  // At the top, where a Save that stopped on this tab shows it first.
  helperWarningBox_ = new QWidget(this);
  auto* warnRow = new QHBoxLayout(helperWarningBox_);
  warnRow->setContentsMargins(0, 0, 0, 0);
  helperWarning_ = plainLabel(
      QString::fromUtf8("\u26a0 The network lock is enabled, but the helper service that enforces it is not "
                        "installed or not running: no traffic is blocked until it runs. Install the helper, or "
                        "click Save again to keep the lock enabled without it."),
      helperWarningBox_);
  helperWarning_->setWordWrap(true);
  helperWarning_->setStyleSheet("color: rgb(200, 40, 40);");
  btnWarnInstall_ = new QPushButton(QString::fromUtf8("Install Helper\u2026"), helperWarningBox_);
  warnRow->addWidget(helperWarning_, 1);
  warnRow->addWidget(btnWarnInstall_, 0, Qt::AlignTop);
  helperWarningBox_->hide();
  root->addWidget(helperWarningBox_);
  auto* form = new QFormLayout;
  form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  form->addRow("Network Lock", withHint(chkEnabled_, "Blocks all outbound traffic while VPN is disconnected", this));
  form->addRow("Local Network",
               withHint(chkAllowLAN_, "Keep local subnets (printers, NAS, local routers) reachable", this));
  form->addRow("DNS Traffic", withHint(chkAllowDNS_, "Permit port 53 DNS queries to resolve VPN endpoints", this));
  form->addRow("Strict Mode", withHint(chkStrict_, "Retain firewall block even if Telvix crashes or is killed", this));
  root->addLayout(form);
  root->addWidget(separator(this));

  root->addWidget(boldLabel("Extra Allowed Endpoints:", this));
  auto* explain = new QLabel(
      "Specify hostnames, IPs, subnets or host:port/proto rules that should remain accessible during a lock:", this);
  explain->setWordWrap(true);
  root->addWidget(explain);
  // A cell of its own size: the list scrolls rather than pushing the
  // helper controls out of the tab.
  allowEntry_->setMinimumWidth(520);
  allowEntry_->setFixedHeight(110);
  allowEntry_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  allowEntry_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  allowEntry_->setWordWrapMode(QTextOption::WrapAnywhere);
  // Tab leaves the list instead of typing a tab character into it.
  allowEntry_->setTabChangesFocus(true);
  allowEntry_->setPlaceholderText(
      "Extra allowed endpoints, one per line:\n192.168.1.100:8080/tcp\nvpn.example.com:443/tcp\n10.0.0.0/8/udp\n"
      "fc00::/7");
  root->addWidget(allowEntry_);
  allowErrLabel_->setWordWrap(true);
  allowErrLabel_->setStyleSheet("color: rgb(200, 40, 40);");
  allowErrLabel_->hide();
  root->addWidget(allowErrLabel_);
  root->addWidget(separator(this));

  root->addWidget(boldLabel("Privileged Helper Service:", this));
  helperStatusLabel_->setWordWrap(true);
  root->addWidget(helperStatusLabel_);
  root->addWidget(mobileGuidanceLabel_);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(btnInstallHelper_);
  buttons->addWidget(btnRemoveHelper_);
  buttons->addWidget(btnRefreshHelper_);
  buttons->addStretch();
  root->addLayout(buttons);
  root->addStretch();

  // The dependent controls exist before the enabled box gets its state, so
  // a ticked box enables them from the start.
  chkAllowLAN_->setChecked(cfg.NetLockAllowLAN);
  chkAllowDNS_->setChecked(cfg.NetLockAllowDNS);
  chkStrict_->setChecked(cfg.NetLockStrict);
  allowEntry_->setPlainText(q(base::join(cfg.NetLockAllow, "\n")));
  chkEnabled_->setChecked(cfg.NetLockEnabled);

  connect(chkEnabled_, &QCheckBox::toggled, this, [this] { runUIFunc([this] { updateState(); }); });
  connect(allowEntry_, &QPlainTextEdit::textChanged, this,
          [this] { runUIFunc([this] { (void)validateAllowInput(allowEntry_->toPlainText().toStdString()); }); });
  connect(btnRefreshHelper_, &QPushButton::clicked, this, [this] { runUIFunc([this] { checkHelperStatus(); }); });
  connect(btnInstallHelper_, &QPushButton::clicked, this, [this] { runUIFunc([this] { confirmInstall(); }); });
  connect(btnWarnInstall_, &QPushButton::clicked, this, [this] { runUIFunc([this] { confirmInstall(); }); });
  connect(btnRemoveHelper_, &QPushButton::clicked, this, [this] { runUIFunc([this] { confirmUninstall(); }); });
  // The entry as loaded is checked too: a list taken from the environment
  // may already hold a line the lock cannot use.
  (void)validateAllowInput(allowEntry_->toPlainText().toStdString());
}

void NetLockUI::updateState() {
  const bool on = chkEnabled_->isChecked();
  if (!on) hideHelperWarning();
  for (QWidget* w : std::initializer_list<QWidget*>{chkAllowLAN_, chkAllowDNS_, chkStrict_, allowEntry_}) {
    w->setEnabled(on);
  }
}

std::optional<base::Error> NetLockUI::validateAllowInput(const std::string& text) {
  const std::optional<base::Error> err = checkAllowText(text);
  if (err) {
    allowErrLabel_->setText(q("Error: " + err->message()));
    allowErrLabel_->show();
  } else {
    allowErrLabel_->clear();
    allowErrLabel_->hide();
  }
  return err;
}

std::optional<base::Error> NetLockUI::saveSettings(Prefs& prefs, config::Config& cfg) {
  const std::string text = allowEntry_->toPlainText().toStdString();
  if (auto err = checkAllowText(text)) return base::wrap("extra allowed endpoints", *err);
  const auto lines = allowLines(text);
  cfg.NetLockEnabled = chkEnabled_->isChecked();
  cfg.NetLockAllowLAN = chkAllowLAN_->isChecked();
  cfg.NetLockAllowDNS = chkAllowDNS_->isChecked();
  cfg.NetLockStrict = chkStrict_->isChecked();
  cfg.NetLockAllow = lines;
  prefs.SetBool("netlock_enabled", cfg.NetLockEnabled);
  prefs.SetBool("netlock_allow_lan", cfg.NetLockAllowLAN);
  prefs.SetBool("netlock_allow_dns", cfg.NetLockAllowDNS);
  prefs.SetBool("netlock_strict", cfg.NetLockStrict);
  prefs.SetString("netlock_allow", base::join(lines, ","));
  return std::nullopt;
}

void NetLockUI::setHelperStatus(const std::string& text, std::optional<bool> running) {
  helperStatusLabel_->setText(q(text));
  helperRunning_ = running;
  if (running.value_or(false)) hideHelperWarning();
}

void NetLockUI::hideHelperWarning() {
  helperWarningBox_->hide();
}

bool NetLockUI::warnIfHelperMissing() {
  if (!chkEnabled_->isChecked() || helperRunning_.value_or(true)) {
    hideHelperWarning();
    return false;
  }
  helperWarningBox_->show();
  return true;
}

void NetLockUI::checkHelperStatus() {
  if (!helperClient_) {
    setHelperStatus("Helper Status: Unavailable (Client not initialized)");
    return;
  }
  setHelperStatus("Checking helper status\u2026");
  // Overlapping checks may run; the last one to answer sets the line. The
  // tab may be closed before the answer comes: the answer is then dropped.
  d_.spawn([client = helperClient_, post = d_.post, tab = QPointer<NetLockUI>(this)] {
    const auto ctx = base::Context::background().withTimeout(kHelperVersionDeadline);
    const auto version = client->Version(ctx);
    ctx.cancel();
    post([tab, text = helperStatusText(version), running = version.has_value()] {
      if (tab) tab->setHelperStatus(text, running);
    });
  });
}

void NetLockUI::confirmInstall() {
  auto* box = new QMessageBox(
      QMessageBox::Question, "Install Privileged Helper",
      "Installing or updating the Telvix helper service requires administrator / root privileges.\n\nDo you want to "
      "proceed with elevation?",
      QMessageBox::Yes | QMessageBox::No, this);
  box->setAttribute(Qt::WA_DeleteOnClose);
  connect(box, &QMessageBox::finished, this, [this](int answer) {
    if (answer != QMessageBox::Yes) return;
    runUIFunc([this] {
      launch([e = d_.elevation] { return helper::LaunchElevatedInstall("", e); }, "failed to launch elevated install",
             "Helper Installation",
             "Elevation prompt launched. After completing the setup, click 'Refresh Status' to verify.");
    });
  });
  box->open();
}

void NetLockUI::confirmUninstall() {
  auto* box = new QMessageBox(QMessageBox::Question, "Uninstall Privileged Helper",
                              "Are you sure you want to uninstall and remove the Telvix helper service?\n\nThis will "
                              "disable the network kill switch and requires administrator privileges.",
                              QMessageBox::Yes | QMessageBox::No, this);
  box->setAttribute(Qt::WA_DeleteOnClose);
  connect(box, &QMessageBox::finished, this, [this](int answer) {
    if (answer != QMessageBox::Yes) return;
    runUIFunc([this] {
      launch([e = d_.elevation] { return helper::LaunchElevatedUninstall(e); }, "failed to launch elevated uninstall",
             "Helper Uninstallation", "Elevation prompt launched to remove the helper service.");
    });
  });
  box->open();
}

// The launch waits for the elevation prompt, so it runs off the
// user-interface thread; the two buttons stay disabled meanwhile so that a
// second prompt is not stacked on the first.
void NetLockUI::launch(std::function<base::Result<void>()> op, const std::string& failure, const std::string& title,
                       const std::string& done) {
  btnInstallHelper_->setEnabled(false);
  btnRemoveHelper_->setEnabled(false);
  d_.spawn([op = std::move(op), post = d_.post, tab = QPointer<NetLockUI>(this), failure, title, done, log = logger_] {
    auto r = op();
    if (!r) log.warn("helper elevation launch failed", {logging::Error(r.error())});
    post([tab, r = std::move(r), failure, title, done] {
      if (!tab) return;
      tab->btnInstallHelper_->setEnabled(true);
      tab->btnRemoveHelper_->setEnabled(true);
      if (!r) {
        auto* box = plainMessageBox(QMessageBox::Critical, "Error", q(base::wrap(failure, r.error()).message()),
                                    QMessageBox::Ok, tab);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
        return;
      }
      auto* box = plainMessageBox(QMessageBox::Information, q(title), q(done), QMessageBox::Ok, tab);
      box->setAttribute(Qt::WA_DeleteOnClose);
      box->open();
      tab->d_.delay(kRecheckDelayMs, [tab] {
        if (tab) tab->checkHelperStatus();
      });
    });
  });
}

}  // namespace gui
