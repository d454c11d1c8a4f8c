#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "update/http.h"

namespace update {

// "stable" or "beta".
using Channel = std::string;
inline constexpr std::string_view kChannelStable = "stable";
inline constexpr std::string_view kChannelBeta = "beta";

// The operating system an update is for: it decides which release asset is
// taken and which executable format a staged file must have.
enum class Platform { Windows, Linux };
#ifdef _WIN32
inline constexpr Platform kBuildPlatform = Platform::Windows;
#else
inline constexpr Platform kBuildPlatform = Platform::Linux;
#endif

// What a release check (and a staging) is told.
struct Options {
  // GitHub repository as owner/name; when non-empty after trimming GitHub is used.
  std::string Repo;
  ::update::Channel Channel = std::string(kChannelStable);
  // None: a default client is created per check or staging.
  std::shared_ptr<::update::HTTPClient> HTTPClient;
  // Ed25519 public key text; empty means the built-in key.
  std::string PublicKey;
  bool RequireSignature = false;
  // Base address of the web manifest, used when Repo is empty.
  std::string BaseURL;
  // Base address of the GitHub REST API; empty means the built-in host.
  std::string APIBaseURL;
  // Always the build's own platform outside tests: a program must never
  // stage an executable it cannot become.
  ::update::Platform Platform = kBuildPlatform;
};

struct Result {
  std::string CurrentVersion;
  std::string LatestVersion;
  bool UpdateAvailable = false;
  std::string ReleaseNotes;
  std::string ReleaseURL;
  std::string AssetName;
  std::string AssetURL;
  std::string SigURL;
  bool Prerelease = false;
};

// One release asset as GitHub lists it.
struct GHAsset {
  std::string name;
  std::string browser_download_url;
};

// ---- Release check ----

// Asks GitHub (Repo set) or the web manifest (BaseURL set) for the latest
// release. `ctx` bounds the whole request. A failed check returns the error
// and no Result.
base::Result<Result> CheckForUpdate(const base::Context& ctx, const Options& options);

// The running program's version text ("1.0.40").
std::string runningVersion();

std::string normalizeVersion(std::string_view v);
// True when `a` is older than `b` (first three numeric parts).
bool versionLess(std::string_view a, std::string_view b);

struct SelectedAsset {
  std::string name;
  std::string url;
};
// The asset for `platform` (see check.cpp for the rule); none gives empty
// texts.
SelectedAsset selectAsset(const std::vector<GHAsset>& assets, Platform platform = kBuildPlatform);

// ---- Staging and activation ----

// Downloads result.AssetURL next to the running executable, checks its
// signature, unpacks it when it is an archive, and leaves the new
// executable as "<exe>.new". Returns the staged path.
base::Result<std::filesystem::path> PrepareStagedUpdate(const base::Context& ctx, const Options& options,
                                                        const Result& result);

// Swaps a staged executable in, keeping the previous one as "<exe>.bak".
// Called once at start-up; nothing staged is no error.
base::Result<void> ApplyPendingStagedUpdate();

// The same operations for an explicit executable path (the running
// program's own path in production).
base::Result<std::filesystem::path> prepareStagedUpdateFor(const base::Context& ctx, const Options& options,
                                                           const Result& result, const std::filesystem::path& exe);
base::Result<void> applyPendingStagedUpdateAt(const std::filesystem::path& exe);

// The running program's executable path as the operating system reported
// it at the first call of this run.
base::Result<std::filesystem::path> executablePath();

// File names derived from the executable path.
std::filesystem::path stagedPath(const std::filesystem::path& exe);
std::filesystem::path downloadPath(const std::filesystem::path& exe);
std::filesystem::path backupPath(const std::filesystem::path& exe);

// Bounds on what a staging accepts.
inline constexpr std::uint64_t kMaxAssetBytes = 512ull << 20;
inline constexpr std::uint64_t kMaxSignatureBytes = 64ull << 10;

}  // namespace update
