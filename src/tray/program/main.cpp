#include "tray/tray.h"

int main(int argc, char** argv) {
  return tray::Main(argc, argv);
}
