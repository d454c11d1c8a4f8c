/*
 * Runs the update check from the command line, prints the outcome and turns it into an exit
 * status. The steps run in order, check, report, then optional staging, and the first one that
 * settles the outcome returns. One context covers them, so time spent on the check shortens what
 * is left for the download.
 */
#include "update/console.h"

#include "base/fs.h"

namespace update {

int RunConsoleUpdate(const UpdateConsoleOptions& options, bool download, std::ostream& out) {
  Options opts;
  opts.Repo = options.Repo;
  // Any value other than the beta channel's name, including an empty or misspelt one, falls back
  // to stable.
  opts.Channel = options.Channel == kChannelBeta ? std::string(kChannelBeta) : std::string(kChannelStable);
  opts.PublicKey = options.PublicKey;
  opts.BaseURL = options.BaseURL;
  opts.HTTPClient = options.HTTPClient;
  opts.APIBaseURL = options.APIBaseURL;
  opts.RequireSignature = false;

  const base::Context ctx = base::Context::background().withTimeout(options.TimeLimit);
  auto res = CheckForUpdate(ctx, opts);
  if (!res) {
    out << "auto-update: check failed: " << res.error().message() << '\n' << std::flush;
    return kExitCheckFailed;
  }
  if (!res->UpdateAvailable) {
    out << "auto-update: up to date ( " << res->CurrentVersion << " )\n" << std::flush;
    return kExitUpToDate;
  }
  out << "auto-update: update available: " << res->LatestVersion << '\n';
  out << "Release: " << res->ReleaseURL << '\n' << std::flush;
  if (!download) return kExitUpdateAvailable;
  if (res->AssetURL.empty()) {
    out << "auto-update: no suitable binary asset found for this platform\n" << std::flush;
    return kExitNoAsset;
  }

  // The configured signature rule has to be set before staging, because `opts` was filled with
  // false for the check.
  opts.RequireSignature = options.RequireSignature;
  auto staged = options.Executable ? prepareStagedUpdateFor(ctx, opts, *res, *options.Executable)
                                   : PrepareStagedUpdate(ctx, opts, *res);
  if (!staged) {
    out << "auto-update: download failed: " << staged.error().message() << '\n' << std::flush;
    return kExitDownloadFailed;
  }
  out << "auto-update: update downloaded: " << base::utf8FromPath(*staged) << '\n';
  // The option affects only this message; the file has already been staged.
  if (options.ApplyUpdateOnExit) out << "auto-update: update will be applied on next start of the app\n";
  out << std::flush;
  return kExitStaged;
}

}  // namespace update
