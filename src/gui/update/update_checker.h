#pragma once

#include <atomic>
#include <memory>

#include "base/clock.h"
#include "base/context.h"
#include "config/config.h"
#include "gui/notifier.h"
#include "gui/update/update_options.h"
#include "logging/logger.h"

namespace gui {

// The background update checker of the tray application: shortly after
// start and then at the configured interval it asks the GitHub releases
// for a newer version, announces one with a desktop notification and, when
// the user wants it, downloads and stages it at once. It never touches a
// window; failures are only logged.
class UpdateChecker {
 public:
  struct Deps {
    Notifier* notifier = nullptr;
    logging::Logger log;
    // Waits, the check limit and the download limit are measured on it.
    const base::Clock* clock = &base::systemClock();
    UpdateSeams seams;
  };

  UpdateChecker(Deps deps, std::shared_ptr<const config::Config> cfg);

  // Checks on the calling thread until `ctx` ends: nothing at all when
  // updates are off or no GitHub repository is configured (a web-site
  // source alone is only checked by hand).
  void Run(const base::Context& ctx);

  // Checks finished so far, the download that followed included.
  int CompletedChecks() const { return completed_.load(); }

 private:
  void checkOnce(const base::Context& ctx);

  Deps d_;
  std::shared_ptr<const config::Config> cfg_;
  std::atomic<int> completed_{0};
};

// Runs the background checker on the calling thread until `ctx` ends.
void startUpdateChecker(UpdateChecker::Deps deps, std::shared_ptr<const config::Config> cfg, const base::Context& ctx);

}  // namespace gui
