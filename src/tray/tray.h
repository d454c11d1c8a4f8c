#pragma once

namespace tray {

// The whole program with the tray application: start-up, then the path the
// command line chose. Returns the exit status.
int Main(int argc, char** argv);

}  // namespace tray
