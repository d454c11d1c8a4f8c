#pragma once

#include <QCheckBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "gui/prefs.h"
#include "gui/status_handler.h"
#include "gui/ui_thread.h"
#include "helper/install.h"
#include "logging/logger.h"

namespace helper {
class Client;
}

namespace gui {

// How the tab reaches the world outside the user-interface thread; every
// member left empty takes the real one.
struct NetLockDeps {
  // Background tasks (default: a detached thread) and the hand-back to the
  // user-interface thread (default: callOnMain).
  Spawner spawn;
  Poster post;
  // Runs `fn` on the user-interface thread after `ms` milliseconds, never
  // after the tab is gone (default: a timer owned by the tab).
  std::function<void(int ms, std::function<void()>)> delay;
  // The elevated helper installation and removal.
  helper::Elevation elevation;
};

// The "Network Lock" tab: the lock switches, the extra allowed endpoints
// checked as they are typed, the helper service's status and its elevated
// installation, update and removal. Values reach the configuration and the
// preferences only through saveSettings; the helper installation takes
// effect at once.
class NetLockUI : public QWidget {
  Q_OBJECT

 public:
  NetLockUI(QWidget* parent, const config::Config& cfg, std::shared_ptr<helper::Client> helperClient,
            logging::Logger logger, NetLockDeps deps = {});

  // The tab's content.
  QWidget* buildTabContent() { return this; }

  // Checks the allow list and, when it parses, sets the lock fields of
  // `cfg` and writes the lock preferences. A bad list changes nothing.
  std::optional<base::Error> saveSettings(Prefs& prefs, config::Config& cfg);

  // Enables the four dependent controls exactly when the lock is enabled.
  void updateState();
  // Shows the allow list's parse error below the entry, or hides it.
  std::optional<base::Error> validateAllowInput(const std::string& text);
  // Asks the helper for its version off the user-interface thread.
  void checkHelperStatus();
  // With the lock ticked and the helper's last answer "not running", shows
  // the warning with its "Install Helper…" button and says true; otherwise
  // hides it. A check still under way is no answer: nothing is shown.
  bool warnIfHelperMissing();

  // For tests and screenshots.
  QCheckBox* Enabled() const { return chkEnabled_; }
  QCheckBox* AllowLAN() const { return chkAllowLAN_; }
  QCheckBox* AllowDNS() const { return chkAllowDNS_; }
  QCheckBox* Strict() const { return chkStrict_; }
  QPlainTextEdit* AllowEntry() const { return allowEntry_; }
  QLabel* AllowError() const { return allowErrLabel_; }
  QLabel* HelperStatus() const { return helperStatusLabel_; }
  QPushButton* InstallButton() const { return btnInstallHelper_; }
  QPushButton* RemoveButton() const { return btnRemoveHelper_; }
  QPushButton* RefreshButton() const { return btnRefreshHelper_; }
  QLabel* HelperWarning() const { return helperWarning_; }
  QPushButton* WarningInstallButton() const { return btnWarnInstall_; }

 private:
  void build(const config::Config& cfg);
  void confirmInstall();
  void confirmUninstall();
  void launch(std::function<base::Result<void>()> op, const std::string& failure, const std::string& title,
              const std::string& done);
  void setHelperStatus(const std::string& text, std::optional<bool> running = std::nullopt);
  void hideHelperWarning();

  std::shared_ptr<helper::Client> helperClient_;
  logging::Logger logger_;
  NetLockDeps d_;

  QCheckBox* chkEnabled_ = nullptr;
  QCheckBox* chkAllowLAN_ = nullptr;
  QCheckBox* chkAllowDNS_ = nullptr;
  QCheckBox* chkStrict_ = nullptr;
  QPlainTextEdit* allowEntry_ = nullptr;
  QLabel* allowErrLabel_ = nullptr;
  QLabel* helperStatusLabel_ = nullptr;
  QPushButton* btnInstallHelper_ = nullptr;
  QPushButton* btnRemoveHelper_ = nullptr;
  QPushButton* btnRefreshHelper_ = nullptr;
  QLabel* mobileGuidanceLabel_ = nullptr;
  QWidget* helperWarningBox_ = nullptr;
  QLabel* helperWarning_ = nullptr;
  QPushButton* btnWarnInstall_ = nullptr;
  // The helper's last answer: unknown until a check has come back.
  std::optional<bool> helperRunning_;
};

// Builds the tab, filled from `cfg`, with its first helper status check
// under way.
NetLockUI* newNetLockUI(QWidget* parent, const config::Config& cfg, std::shared_ptr<helper::Client> helperClient,
                        logging::Logger logger, NetLockDeps deps = {});

// The allow list as saved and checked: the text split at line feeds, each
// line trimmed, empty lines dropped, in their order.
std::vector<std::string> allowLines(const std::string& text);
// The allow list's parse error, if any; nothing for a list of blank lines.
std::optional<base::Error> checkAllowText(const std::string& text);

}  // namespace gui
