#pragma once

#include "app/startup.h"

namespace gui {

// The tray application from start-up to quit: preferences, logger, theme,
// window, tray, status handling. Returns the exit status.
int RunTray(app::TrayStart& start);

}  // namespace gui
