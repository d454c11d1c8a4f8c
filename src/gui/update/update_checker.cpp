#include "gui/update/update_checker.h"

#include <algorithm>
#include <optional>

#include "base/text.h"

namespace gui {

UpdateChecker::UpdateChecker(Deps deps, ConfigSource config) : d_(std::move(deps)), config_(std::move(config)) {
  if (d_.clock == nullptr) d_.clock = &base::systemClock();
}

namespace {

bool checksOn(const config::Config* cfg) {
  return cfg != nullptr && !cfg->UpdateDisabled && !base::trimmed(cfg->UpdateRepo).empty();
}

}  // namespace

void UpdateChecker::Run(const base::Context& ctx) {
  const base::Clock& clock = *d_.clock;

  // Waits on the steady side of the clock until `at`; false when `ctx`
  // ended first.
  auto waitUntil = [&](base::SteadyTime at) {
    const base::Context timer = clock.withTimeout(ctx, at - clock.steadyNow());
    timer.wait();
    const bool ended = ctx.done();
    timer.cancel();
    return !ended;
  };

  // When the first check is due: shortly after start, or at once when
  // updates are turned on later. The interval then counts from when the
  // latest check was due, so the checks keep their rhythm whatever one
  // takes, and a new interval applies to the wait already under way.
  std::optional<base::SteadyTime> first = base::addSaturated(clock.steadyNow(), kFirstUpdateCheckDelay);
  std::optional<base::SteadyTime> last;
  while (!ctx.done()) {
    const config::Snapshot cfg = config_ ? config_() : nullptr;
    const base::SteadyTime now = clock.steadyNow();
    base::SteadyTime wake = base::addSaturated(now, kUpdateSettingsRecheck);
    if (!checksOn(cfg.get())) {
      first.reset();
      last.reset();
    } else {
      if (!first && !last) first = now;
      const base::Duration interval = updateCheckInterval(*cfg);
      const base::SteadyTime due = last ? base::addSaturated(*last, interval) : *first;
      if (due <= now) {
        // A check that overran a whole interval is followed by one more at
        // once, never by a burst.
        last = base::addSaturated(due, interval) <= now ? now : due;
        checkOnce(ctx, *cfg);
        continue;
      }
      wake = std::min(wake, due);
    }
    if (!waitUntil(wake)) return;
  }
}

void UpdateChecker::checkOnce(const base::Context& ctx, const config::Config& cfg) {
  update::Options opts = updateCheckOptions(cfg, d_.seams);
  opts.BaseURL = cfg.UpdateBaseURL;

  const base::Context checkCtx = d_.clock->withTimeout(ctx, kUpdateCheckLimit);
  auto res = update::CheckForUpdate(checkCtx, opts);
  checkCtx.cancel();
  if (!res) {
    if (!ctx.done()) d_.log.warn("auto-update check failed", {logging::Error(res.error())});
    ++completed_;
    return;
  }
  if (!res->UpdateAvailable) {
    ++completed_;
    return;
  }
  if (d_.notifier != nullptr)
    d_.notifier->Notify(kNotifyUpdate, "Telvix Update", "New version available: " + res->LatestVersion);

  if (cfg.AutoDownloadUpdates) {
    opts.RequireSignature = cfg.UpdateRequireSignature;
    const base::Context dlCtx = d_.clock->withTimeout(ctx, kBackgroundDownloadLimit);
    auto staged = stageUpdate(dlCtx, opts, *res, d_.seams);
    dlCtx.cancel();
    if (!staged) {
      if (!ctx.done()) d_.log.warn("auto-update download failed", {logging::Error(staged.error())});
    } else if (d_.notifier != nullptr) {
      d_.notifier->Notify(kNotifyUpdate, "Telvix Update",
                          cfg.ApplyUpdateOnExit ? "Update downloaded; it will be applied on next start."
                                                : "Update downloaded; restart the app to apply.");
    }
  }
  ++completed_;
}

void startUpdateChecker(UpdateChecker::Deps deps, UpdateChecker::ConfigSource config, const base::Context& ctx) {
  UpdateChecker(std::move(deps), std::move(config)).Run(ctx);
}

}  // namespace gui
