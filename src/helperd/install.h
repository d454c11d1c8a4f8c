#pragma once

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

}  // namespace helperd
