#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "monitor/monitor.h"
#include "runtime/program.h"

namespace app {

// Runs the console monitor through the program's monitor slot until ctx
// ends, printing one line per status, and stops monitoring before it
// returns (the program's Shutdown then releases the lock).
void runCLIMode(const base::Context& ctx, runtime::Program& program, std::ostream& out);

// One status line of the console monitor. `previous` holds the connected
// value of the last line printed, and is updated.
std::string statusLine(const monitor::Status& st, std::optional<bool>& previous);

// The program entry: scans the switches, builds the running program and
// takes one path (help or version, reconnect now, update check or update,
// console monitor; the tray application is not part of this build).
// Returns the exit status.
int Run(const std::vector<std::string>& args, std::ostream& out);

}  // namespace app
