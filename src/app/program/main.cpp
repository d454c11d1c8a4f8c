#include <iostream>

#include "app/program_args.h"
#include "app/startup.h"

int main(int argc, char** argv) {
  return app::Run(app::programArgs(argc, argv), std::cout);
}
