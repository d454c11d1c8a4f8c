#include "gui/update/update_options.h"

#include <condition_variable>
#include <mutex>

#include "base/text.h"

namespace gui {
namespace {

// One staging at a time in this process; a waiter gives up when its
// context ends.
class StagingTurn {
 public:
  bool acquire(const base::Context& ctx) {
    const base::Subscription wake = ctx.onDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !busy_ || ctx.done(); });
    if (ctx.done()) return false;
    busy_ = true;
    return true;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      busy_ = false;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool busy_ = false;
};

StagingTurn& stagingTurn() {
  static StagingTurn turn;
  return turn;
}

}  // namespace

update::Options updateCheckOptions(const config::Config& cfg, const UpdateSeams& seams) {
  update::Options o;
  o.Repo = base::trimmed(cfg.UpdateRepo);
  o.Channel = cfg.UpdateChannel == update::kChannelBeta ? std::string(update::kChannelBeta)
                                                        : std::string(update::kChannelStable);
  o.PublicKey = cfg.UpdatePublicKey;
  o.BaseURL = base::trimmed(cfg.UpdateBaseURL);
  o.RequireSignature = false;
  o.HTTPClient = seams.client;
  o.APIBaseURL = seams.apiBaseURL;
  return o;
}

base::Duration updateCheckInterval(const config::Config& cfg) {
  if (cfg.UpdateInterval <= base::Duration::zero()) return kDefaultUpdateInterval;
  return cfg.UpdateInterval;
}

base::Result<std::filesystem::path> stageUpdate(const base::Context& ctx, const update::Options& options,
                                                const update::Result& result, const UpdateSeams& seams) {
  if (!stagingTurn().acquire(ctx)) return base::fail(ctx.err().value_or(base::ErrCanceled));
  struct Release {
    ~Release() { stagingTurn().release(); }
  } release;
  return seams.executable ? update::prepareStagedUpdateFor(ctx, options, result, *seams.executable)
                          : update::PrepareStagedUpdate(ctx, options, result);
}

QUrl parseURLSafe(std::string_view text) {
  const QUrl origin(QString::fromUtf8(kGitHubWebOrigin.data(), static_cast<qsizetype>(kGitHubWebOrigin.size())));
  const std::string trimmed = base::trimmed(text);
  if (trimmed.empty()) return origin;
  const QUrl url(QString::fromStdString(trimmed), QUrl::StrictMode);
  if (!url.isValid()) return origin;
  const QString scheme = url.scheme().toLower();
  if ((scheme != "http" && scheme != "https") || url.host().isEmpty()) return origin;
  return url;
}

}  // namespace gui
