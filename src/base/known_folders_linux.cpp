/*
 * Resolves the per-user folders from the XDG variables, falling back to a path under HOME.
 */
#include "base/fs.h"
#include "base/known_folders.h"

namespace base {
namespace {

std::string xdg(const char* var, const char* fallbackUnderHome) {
  std::string dir = getEnv(var);
  if (!dir.empty() && dir.front() == '/') return dir;  // relative values are invalid per XDG
  const std::string home = getEnv("HOME");
  // Without HOME the result is empty rather than a path starting at the root.
  return home.empty() ? std::string() : home + "/" + fallbackUnderHome;
}

}  // namespace

std::string userDataDir() { return xdg("XDG_DATA_HOME", ".local/share"); }
std::string userConfigDir() { return xdg("XDG_CONFIG_HOME", ".config"); }
const char* pathSeparator() { return "/"; }

}  // namespace base
