#pragma once

#include <string>
#include <vector>

namespace app {

// The command line after the program name, as UTF-8 (on Windows read from
// the wide command line, whatever the console's code page).
std::vector<std::string> programArgs(int argc, char** argv);

}  // namespace app
