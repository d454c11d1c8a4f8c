#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "base/context.h"
#include "update/update.h"

namespace update {

// The configuration values the console update switches use.
struct UpdateConsoleOptions {
  std::string Repo;               // UpdateRepo
  std::string Channel;            // UpdateChannel as configured
  std::string PublicKey;          // UpdatePublicKey
  std::string BaseURL;            // UpdateBaseURL
  bool RequireSignature = true;   // UpdateRequireSignature
  bool ApplyUpdateOnExit = true;  // ApplyUpdateOnExit

  // For tests: the HTTP client, the GitHub API address, the executable the
  // update is staged beside and the time limit of the whole path.
  std::shared_ptr<::update::HTTPClient> HTTPClient;
  std::string APIBaseURL;
  std::optional<std::filesystem::path> Executable;
  base::Duration TimeLimit = std::chrono::seconds(30);
};

// Exit statuses of the console update paths.
inline constexpr int kExitUpToDate = 0;
inline constexpr int kExitCheckFailed = 3;
inline constexpr int kExitNoAsset = 4;
inline constexpr int kExitDownloadFailed = 5;
inline constexpr int kExitUpdateAvailable = 10;
inline constexpr int kExitStaged = 0;

// "-check-update" (download false) and "-update" (download true): checks,
// prints one line per message to `out`, stages the update when asked, and
// returns the exit status for the process.
int RunConsoleUpdate(const UpdateConsoleOptions& options, bool download, std::ostream& out);

}  // namespace update
