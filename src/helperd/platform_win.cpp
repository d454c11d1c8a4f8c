// The Windows front end (service control dispatcher, the pipe with its
// security descriptor, the Windows Filtering Platform) plugs in here behind
// the interfaces of platform.h. Until it is built every entry point says
// so instead of pretending to work.
#include <cstdio>

#include "base/text.h"
#include "helperd/platform.h"

namespace helperd {

namespace {

base::Error notBuilt(std::string_view what) {
  return base::Error(std::string(what) + ": not built for this platform yet");
}

}  // namespace

Paths DefaultPaths() {
  return Paths{R"(\\.\pipe\Telvix.Helper)", "", ""};
}

base::Result<std::unique_ptr<Listener>> NewPlatformListener(const std::string&) {
  return base::fail(notBuilt("helper pipe listener"));
}

base::Result<std::shared_ptr<Firewall>> NewPlatformFirewall() {
  return base::fail(notBuilt("Windows Filtering Platform firewall"));
}

base::Result<void> WatchFirewall(const base::Context&, const std::function<void()>&) {
  return base::fail(notBuilt("firewall change watch"));
}

bool validPrincipal(std::string_view principal) {
  // S-1-<authority>-<sub>...: digits and dashes after "S-1-".
  if (principal.size() < 5 || principal.size() > 184 || !base::equalFold(principal.substr(0, 4), "S-1-")) return false;
  for (const char c : principal.substr(4)) {
    if (!((c >= '0' && c <= '9') || c == '-')) return false;
  }
  return principal.back() != '-';
}

base::Result<std::string> InstallService(const InstallRequest&) {
  return base::fail(notBuilt("service installation"));
}

base::Result<std::string> UninstallService(const InstallRequest&) {
  return base::fail(notBuilt("service removal"));
}

int RunPlatformService(const Paths&) {
  std::fputs("telvix-helper: the Windows service is not built for this platform yet\n", stderr);
  return 1;
}

}  // namespace helperd
