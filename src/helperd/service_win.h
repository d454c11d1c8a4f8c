#pragma once

// Windows only: the helper as a service of the Service Control Manager.

#include <string>
#include <string_view>

#include "base/error.h"

namespace helperd {

// The service's key name and the name the Services console shows.
inline constexpr std::string_view ServiceName = "TelvixHelper";
inline constexpr std::string_view ServiceDisplayName = "Telvix Helper";

// The command line the Service Control Manager starts: the executable,
// quoted, and "run". Refuses a path that a quote would end early.
base::Result<std::string> ServiceCommandLine(const std::string& exePath);

}  // namespace helperd
