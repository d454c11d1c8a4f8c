#include "tray/tray.h"

// The module's one export, called by the program for the tray path.
extern "C" __attribute__((visibility("default"))) int telvix_tray_main(int argc, char** argv) {
  return tray::Main(argc, argv);
}
