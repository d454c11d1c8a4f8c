#pragma once

#include <functional>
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

// The tray application, for a build that has one.
struct TrayPath {
  // Adds the tray application's preferences to the options before the
  // program is built.
  std::function<void(runtime::Options&)> prepare;
  // Runs the tray application until it quits; `ctx` ends on an interrupt
  // or termination request or when `release` is called. Returns the exit
  // status.
  std::function<int(runtime::Program&, const base::Context& ctx, const std::function<void()>& release)> run;
};

// Whether the switches and TELVIX_CLI choose the tray application (and not
// help or version, reconnect now, an update check or update, or the console
// monitor).
bool traySelected(const std::vector<std::string>& args);

// The program entry: scans the switches, builds the running program and
// takes one path (help or version, reconnect now, update check or update,
// console monitor, or the tray application when `tray` is given).
// Returns the exit status.
int Run(const std::vector<std::string>& args, std::ostream& out, const TrayPath* tray = nullptr);

}  // namespace app
