#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "helperd/firewall.h"
#include "helperd/server.h"

// What each OS front end provides (listener_*.cpp, firewall_*.cpp,
// watch_*.cpp, install_*.cpp, run_*.cpp). The service core above does not
// know which one it runs on.
namespace helperd {

// Where this service keeps its endpoint and files.
struct Paths {
  std::string endpoint;                // the socket path or the pipe name
  std::filesystem::path settingsFile;  // the allowed user (root/SYSTEM only)
  std::filesystem::path lockFile;      // the lock in force
  std::string tunnelsDir;              // tunnel folders; empty: the platform's default
};
Paths DefaultPaths();

// Listens at `endpoint`: only the administrator owns it, and every accepted
// connection carries the identity of the process on the other end. Where
// the OS lets the endpoint itself name who may open it (the pipe's security
// descriptor on Windows), only the administrator and `allowedPrincipal`
// may; on Linux the socket is open to all and the service tells them apart.
base::Result<std::unique_ptr<Listener>> NewPlatformListener(const std::string& endpoint,
                                                            const std::string& allowedPrincipal = {});

// The OS firewall backend (nftables, the Windows Filtering Platform).
base::Result<std::shared_ptr<Firewall>> NewPlatformFirewall();

#if !defined(_WIN32)
// The tunnel device of that name in the service's network namespace.
std::optional<TunnelDevice> LinuxTunnelDevice(std::string_view name);
#endif

// The DNS servers the system uses (on Linux from resolv.conf, or from
// systemd-resolved's own file when resolv.conf names only its local stub;
// on Windows the adapters' DNS servers), loopback addresses left out.
std::vector<base::IPAddr> SystemResolvers();

// Calls `changed` after the network changes (an interface or address comes
// or goes, is renamed, or the resolver configuration is rewritten), until
// ctx ends. Returns at once with an error when changes cannot be watched.
base::Result<void> WatchNetwork(const base::Context& ctx, const std::function<void()>& changed);

// Calls `changed` after someone changes the OS firewall, until ctx ends.
// Returns at once with an error when changes cannot be watched.
base::Result<void> WatchFirewall(const base::Context& ctx, const std::function<void()>& changed);

// The service account's principal and whether a text names a user this OS
// could have (a numeric user id, a SID).
bool validPrincipal(std::string_view principal);

}  // namespace helperd

namespace helperd {

// What `install` and `uninstall` act on.
struct InstallRequest {
  std::string principal;  // install: the user to serve
  Paths paths;
  std::filesystem::path unitDir;  // Linux: where the systemd unit goes
  // Where install puts the copy of the helper that it registers, a folder
  // only the administrator may write; empty: the platform's
  // (/usr/local/libexec/telvix, %ProgramFiles%\Telvix).
  std::filesystem::path installDir;
  // Linux: where a distribution package puts its unit; with one there,
  // install only records the allowed user (the package runs its helper).
  std::vector<std::filesystem::path> packagedUnitDirs;
  // The helper to install; empty: this program.
  std::filesystem::path self;
};

// Copies the helper into the install folder (unless it runs from the
// packaged place already), refuses a helper or folder chain that anyone
// but the administrator could change, records the allowed user, and
// registers and starts that copy as the service (a systemd unit when
// systemd runs, the Service Control Manager on Windows). The text says
// what was done, one line each.
base::Result<std::string> InstallService(const InstallRequest& req);
// Releases the lock, stops tunnels, stops and removes the service and its
// settings. The text says what was done.
base::Result<std::string> UninstallService(const InstallRequest& req);

// Serves until the OS asks the service to stop (a signal, the Service
// Control Manager); the process's exit status.
int RunPlatformService(const Paths& paths);

}  // namespace helperd
