#pragma once

namespace tray {

// Loads the tray application module the program carries and runs it with
// the command line; returns its exit status, or 1 (after saying why on
// standard error) when it cannot be loaded.
int runModule(int argc, char** argv);

}  // namespace tray
