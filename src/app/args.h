#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace app {

// The switches of the command line. Each may be written with one or two
// leading dashes; any other argument is ignored.
struct Flags {
  bool cli = false;
  bool dryRun = false;
  bool reconnectNow = false;
  bool checkUpdate = false;
  bool update = false;
  bool help = false;     // -h, -help: print the usage and exit 0
  bool version = false;  // -version: print the version and exit 0
};

Flags scanArgs(const std::vector<std::string>& args);

// Console mode: the -cli switch, or TELVIX_CLI (trimmed, lower-cased) being
// "1", "true", "yes" or "on" when no switch asked for it.
// The text -help prints: the switches and the most used variables.
std::string usageText();

bool consoleMode(const Flags& flags, std::string_view telvixCLI);

}  // namespace app
