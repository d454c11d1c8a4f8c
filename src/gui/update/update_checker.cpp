#include "gui/update/update_checker.h"

#include "base/text.h"

namespace gui {

UpdateChecker::UpdateChecker(Deps deps, std::shared_ptr<const config::Config> cfg)
    : d_(std::move(deps)), cfg_(std::move(cfg)) {
  if (d_.clock == nullptr) d_.clock = &base::systemClock();
}

void UpdateChecker::Run(const base::Context& ctx) {
  if (!cfg_ || cfg_->UpdateDisabled || base::trimmed(cfg_->UpdateRepo).empty()) return;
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

  if (!waitUntil(base::addSaturated(clock.steadyNow(), kFirstUpdateCheckDelay))) return;
  const base::Duration interval = updateCheckInterval(*cfg_);
  base::SteadyTime next = base::addSaturated(clock.steadyNow(), interval);
  checkOnce(ctx);
  // A ticker: the checks keep their rhythm whatever one takes; a check that
  // overran a tick is followed by one more at once, never by a burst.
  while (!ctx.done()) {
    if (!waitUntil(next)) return;
    next = base::addSaturated(next, interval);
    checkOnce(ctx);
    const base::SteadyTime now = clock.steadyNow();
    if (next < now) next = now;
  }
}

void UpdateChecker::checkOnce(const base::Context& ctx) {
  const config::Config& cfg = *cfg_;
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

void startUpdateChecker(UpdateChecker::Deps deps, std::shared_ptr<const config::Config> cfg, const base::Context& ctx) {
  UpdateChecker(std::move(deps), std::move(cfg)).Run(ctx);
}

}  // namespace gui
