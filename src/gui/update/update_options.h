#pragma once

#include <QUrl>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "update/update.h"

namespace gui {

// Time limits of the update steps in the tray application.
inline constexpr std::chrono::seconds kFirstUpdateCheckDelay{15};
inline constexpr std::chrono::hours kDefaultUpdateInterval{6};
inline constexpr std::chrono::seconds kUpdateCheckLimit{30};
inline constexpr std::chrono::minutes kBackgroundDownloadLimit{15};
inline constexpr std::chrono::minutes kDialogDownloadLimit{10};

// Where the "View on GitHub" link goes when the release address cannot be
// used.
inline constexpr std::string_view kGitHubWebOrigin = "https://github.com";

// What production leaves empty and tests point elsewhere: the HTTP client,
// the GitHub API address and the executable an update is staged beside.
struct UpdateSeams {
  std::shared_ptr<update::HTTPClient> client;
  std::string apiBaseURL;
  std::optional<std::filesystem::path> executable;
};

// The options of a release check from the configuration: the trimmed
// repository and base address, the channel ("beta" only when configured
// exactly so) and the public key; no signature requirement.
update::Options updateCheckOptions(const config::Config& cfg, const UpdateSeams& seams);

// The interval between background checks: UpdateInterval, or 6 hours when
// it is zero or negative.
base::Duration updateCheckInterval(const config::Config& cfg);

// Stages the checked release beside the running executable (or the seam's
// one). Stagings in this process take turns: they share the download and
// staged file names, and two writers at once would interleave into a file
// that is then swapped in as the program. Waiting for the turn ends with
// `ctx`.
base::Result<std::filesystem::path> stageUpdate(const base::Context& ctx, const update::Options& options,
                                                const update::Result& result, const UpdateSeams& seams);

// The trimmed text as an address when it parses and names an http or https
// scheme and a host; otherwise the GitHub web origin. The link is opened by
// the desktop, which would also start local files and other protocol
// handlers, so an address from a release is held to the web.
QUrl parseURLSafe(std::string_view text);

}  // namespace gui
