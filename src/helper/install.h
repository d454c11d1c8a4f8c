#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace helper {

// The helper executable's file name on this platform ("telvix-helper.exe"
// on Windows, "telvix-helper" elsewhere).
extern const char* const HelperBinaryName;

// The current user as the helper identifies allowed callers: the user SID
// in its string form on Windows ("S-1-5-21-..."), the numeric user id on
// Linux.
base::Result<std::string> CurrentUserPrincipal();

// Where findHelperBinary looks, in this order.
struct HelperSearch {
  std::optional<std::string> exeDir;     // folder of the running program, when known
  std::vector<std::string> installDirs;  // installation folders (Windows: under ProgramFiles)
  std::string workDir;                   // its "dist" subfolder is searched
  std::vector<std::string> pathDirs;     // the folders of PATH
};

// The search of this process: the executable's folder; on Windows
// %ProgramFiles%\Telvix\Helper and %ProgramFiles%\Telvix (when ProgramFiles
// is set), on Linux /usr/libexec/telvix and /usr/lib/telvix; the current
// folder's "dist"; PATH.
HelperSearch NewPlatformHelperSearch();

// The first candidate that names a regular file (a link to one counts).
base::Result<std::string> findHelperBinaryIn(const HelperSearch& search);
base::Result<std::string> findHelperBinary();

// Starts `program` with administrative rights (the UAC prompt with the
// "runas" verb on Windows, pkexec on Linux) and returns once it has started
// or was refused.
using ElevatedLauncher =
    std::function<base::Result<void>(const std::string& program, const std::vector<std::string>& args)>;
ElevatedLauncher NewPlatformElevatedLauncher();

// The seams of the two launchers; empty members use the system's.
struct Elevation {
  ElevatedLauncher launch;
  std::function<base::Result<std::string>()> findBinary;
  std::function<base::Result<std::string>()> currentUser;
};

// Installs the helper elevated for `principal` (empty: the current user)
// with the arguments "install --allow PRINCIPAL".
base::Result<void> LaunchElevatedInstall(const std::string& principal, const Elevation& e = {});
// Removes the helper elevated with the argument "uninstall".
base::Result<void> LaunchElevatedUninstall(const Elevation& e = {});

}  // namespace helper
