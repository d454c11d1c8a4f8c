/*
 * Both folders come from the same variable, so data and settings share it.
 */
#include "base/fs.h"
#include "base/known_folders.h"

namespace base {

std::string userDataDir() { return getEnv("AppData"); }
std::string userConfigDir() { return getEnv("AppData"); }
const char* pathSeparator() { return "\\"; }

}  // namespace base
