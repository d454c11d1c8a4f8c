#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"

namespace helperd {

// Whether systemd manages this machine (/run/systemd/system exists).
bool SystemdRunning();

// The unit that runs `helperPath run` as root from early boot, before the
// network comes up, so a saved strict lock is in force before any traffic;
// it may write only its state folder and the folder of `socketPath`.
// Refuses a path systemd would split or expand.
base::Result<std::string> UnitFileText(const std::string& helperPath, const std::string& socketPath);

// Replaces `to` with a copy of `from` in one step (a temporary file beside
// it, renamed over it), with the POSIX permission bits `mode`.
base::Result<void> CopyFileAtomic(const std::filesystem::path& from, const std::filesystem::path& to, unsigned mode);

#if !defined(_WIN32)
// Where a distribution package installs the helper; a helper that runs
// from there is registered in place.
inline constexpr const char* PackagedHelperPath = "/usr/libexec/telvix/telvix-helper";
inline constexpr const char* DefaultInstallDir = "/usr/local/libexec/telvix";

// Whether only root can change `path`: it and every folder above it
// belong to root and nobody else may write them (a group other than
// root's counts as somebody else). The error names the first that fails.
base::Result<void> CheckRootOnlyChain(const std::filesystem::path& path);
#endif

}  // namespace helperd
