#include <windows.h>

#include "tray/program/load_module.h"
#include "tray/tray.h"

namespace tray {

// Windows loads Qt's DLLs from the program's folder on their own, so the
// tray application is linked in rather than carried as a module.
//
// The program is a console program, so that "-cli" prints where it was
// started. Started from Explorer or a shortcut it gets a console window of
// its own, which the tray application lets go of: the process is then the
// only one attached to it. A console shared with a shell stays, so output
// still reaches it.
int runModule(int argc, char** argv) {
  DWORD attached[2];
  if (GetConsoleProcessList(attached, 2) == 1) FreeConsole();
  return Main(argc, argv);
}

}  // namespace tray
