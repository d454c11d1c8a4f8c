#include "tray/tray.h"

#include <iostream>

#include "app/program_args.h"
#include "app/startup.h"
#include "gui/tray/run_tray.h"

namespace tray {

// The console paths create no QApplication, so "-cli" needs no display.
int Main(int argc, char** argv) {
  return app::Run(app::programArgs(argc, argv), std::cout, gui::RunTray);
}

}  // namespace tray
