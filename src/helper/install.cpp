/*
 * Finds the helper executable and starts it elevated to install or uninstall itself. Both
 * launchers locate the binary first and then hand it to an ElevatedLauncher; installing also
 * settles and checks the principal beforehand, so a bad one fails before any elevation is
 * requested. Each member of Elevation replaces one of these steps when set.
 */
#include "helper/install.h"

#include <filesystem>

#include "base/fs.h"

namespace helper {

namespace {

bool isRegularFile(const std::string& path) {
  // The error code overload keeps a missing or unreadable path from throwing; it just counts as no
  // match.
  std::error_code ec;
  return std::filesystem::is_regular_file(base::pathFromUTF8(path), ec);
}

std::string join(const std::string& dir, const std::string& name) {
  return base::utf8FromPath(base::pathFromUTF8(dir) / base::pathFromUTF8(name));
}

// The principal ends up on the elevated program's command line, so it may
// only have the shape of a user id: a SID ("S-1-5-21-...") or a number.
bool validPrincipal(const std::string& p) {
  if (p.empty()) return false;
  const bool sid = p.size() > 2 && (p[0] == 'S' || p[0] == 's') && p[1] == '-';
  // For "S-1-5-18" the scan starts after "S-" and accepts digits and hyphens. "1000" is scanned
  // from its first character and may hold digits only, so "10-0" is refused. Spaces and quotes
  // never pass.
  for (std::size_t i = sid ? 2 : 0; i < p.size(); ++i) {
    const char c = p[i];
    if (!((c >= '0' && c <= '9') || (sid && c == '-'))) return false;
  }
  return true;
}

}  // namespace

base::Result<std::string> findHelperBinaryIn(const HelperSearch& s) {
  std::vector<std::string> candidates;
  if (s.exeDir && !s.exeDir->empty()) candidates.push_back(join(*s.exeDir, HelperBinaryName));
  for (const auto& d : s.installDirs) candidates.push_back(join(d, HelperBinaryName));
  {
    std::error_code ec;
    auto dist = std::filesystem::absolute(base::pathFromUTF8(s.workDir) / "dist" / HelperBinaryName, ec);
    if (!ec) candidates.push_back(base::utf8FromPath(dist));
  }
  for (const auto& d : s.pathDirs) {
    if (!d.empty()) candidates.push_back(join(d, HelperBinaryName));
  }
  // Order decides: the first regular file wins, so a copy beside the running program hides one in
  // an installation folder or on PATH.
  for (const auto& c : candidates) {
    if (isRegularFile(c)) return c;
  }
  return base::fail(std::string(HelperBinaryName) + " not found");
}

base::Result<std::string> findHelperBinary() {
  return findHelperBinaryIn(NewPlatformHelperSearch());
}

base::Result<void> LaunchElevatedInstall(const std::string& principal, const Elevation& e) {
  std::string who = principal;
  if (who.empty()) {
    // The current user is looked up here, before elevation, since the elevated program may run
    // under another account.
    auto current = e.currentUser ? e.currentUser() : CurrentUserPrincipal();
    if (!current) return base::fail(current.error());
    who = std::move(*current);
  }
  if (!validPrincipal(who)) return base::fail("invalid helper principal " + who);
  auto path = e.findBinary ? e.findBinary() : findHelperBinary();
  if (!path) return base::fail(path.error());
  const ElevatedLauncher launch = e.launch ? e.launch : NewPlatformElevatedLauncher();
  // The principal is passed as its own argument, giving for example "install --allow 1000". An
  // error here comes from the launcher, not from the search.
  if (auto r = launch(*path, {"install", "--allow", who}); !r) {
    return base::fail(base::wrap("launch elevated helper installation", r.error()));
  }
  return base::ok();
}

base::Result<void> LaunchElevatedUninstall(const Elevation& e) {
  auto path = e.findBinary ? e.findBinary() : findHelperBinary();
  if (!path) return base::fail(path.error());
  const ElevatedLauncher launch = e.launch ? e.launch : NewPlatformElevatedLauncher();
  if (auto r = launch(*path, {"uninstall"}); !r) {
    return base::fail(base::wrap("launch elevated helper uninstallation", r.error()));
  }
  return base::ok();
}

}  // namespace helper
