#pragma once

#include <functional>

#include "base/context.h"
#include "runtime/program.h"

namespace gui {

class Prefs;

// The tray application from the built program to quit: window, tray,
// status handling. `ctx` is the run's cancellation context and `release`
// ends it. Returns the exit status.
int RunTray(runtime::Program& program, Prefs& prefs, const base::Context& ctx, const std::function<void()>& release);

}  // namespace gui
