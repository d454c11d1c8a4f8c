#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/process.h"
#include "monitor/service_manager.h"

namespace monitor {

// The states `systemctl show --property=LoadState,ActiveState` reports.
struct UnitState {
  std::string load;    // "loaded", "not-found", "masked"...
  std::string active;  // "active", "inactive", "failed", "activating"...
};

// Reads "Key=value" lines; unknown keys and malformed lines are ignored.
UnitState parseSystemctlShow(std::string_view output);

// not-found -> NotInstalled; active/reloading -> Running; inactive ->
// Stopped; failed -> Failed; any other active state -> Other. An output
// without an active state is an error.
base::Result<ServiceState> serviceStateFromUnit(const UnitState& u);

// The unit names of `systemctl list-units --plain --no-legend` or
// `list-unit-files --no-legend` output: the first column of each line
// (after a status mark, if any); lines whose first column is not a unit
// name are skipped.
std::vector<std::string> parseUnitNames(std::string_view output);

// Unit names are ASCII letters, digits and ":-_.\@", at most 255 bytes.
bool validUnitName(std::string_view name);

// A service manager over systemctl: a service name is a unit name, with
// ".service" added when it has no unit suffix. Every command runs under a
// 10-second limit. On a system that systemd did not boot (a container,
// another init; systemctl says so) there are no units: every service is
// not installed and none is listed, rather than every check failing.
std::shared_ptr<ServiceManager> newSystemdServiceManager(base::CommandRunner runner);

}  // namespace monitor
