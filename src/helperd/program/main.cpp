#include "helperd/run.h"

int main(int argc, char** argv) {
  return helperd::Main(argc, argv);
}
