#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/context.h"
#include "config/config.h"
#include "gui/notifier.h"
#include "gui/update/update_options.h"
#include "logging/logger.h"

namespace gui {

// How often the checker looks at the settings between checks, so a change
// made in Settings (updates turned on or off, another interval) takes
// effect while the application runs.
inline constexpr std::chrono::minutes kUpdateSettingsRecheck{1};

// The background update checker of the tray application: shortly after
// start and then at the configured interval it asks the GitHub releases
// for a newer version, announces one with a desktop notification and, when
// the user wants it, downloads and stages it at once. It never touches a
// window; failures are only logged.
//
// It reads the configuration in force at each step (the one a settings
// save installed): while updates are off or no GitHub repository is
// configured (a web-site source alone is only checked by hand) it makes no
// check; once they are turned on, it checks at once and then at the
// interval.
class UpdateChecker {
 public:
  // The configuration in force; may be called from the checker's thread.
  using ConfigSource = config::SnapshotSource;

  struct Deps {
    Notifier* notifier = nullptr;
    logging::Logger log;
    // Waits, the check limit and the download limit are measured on it.
    const base::Clock* clock = &base::systemClock();
    UpdateSeams seams;
  };

  UpdateChecker(Deps deps, ConfigSource config);

  // Checks on the calling thread until `ctx` ends.
  void Run(const base::Context& ctx);

  // Checks finished so far, the download that followed included.
  int CompletedChecks() const { return completed_.load(); }

 private:
  void checkOnce(const base::Context& ctx, const config::Config& cfg);

  Deps d_;
  ConfigSource config_;
  std::atomic<int> completed_{0};
};

// Runs the background checker on the calling thread until `ctx` ends.
void startUpdateChecker(UpdateChecker::Deps deps, UpdateChecker::ConfigSource config, const base::Context& ctx);

}  // namespace gui
