/*
 * Picks the tray module or the console run from the arguments and returns its status.
 */
#include <iostream>

#include "app/program_args.h"
#include "app/startup.h"
#include "tray/program/load_module.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args = app::programArgs(argc, argv);
  if (app::traySelected(args)) return tray::runModule(argc, argv);
  return app::Run(args, std::cout);
}
