#include "helperd/run.h"

#include <iostream>
#include <thread>

#include "base/fs.h"
#include "base/text.h"
#include "helperd/lock.h"
#include "helperd/service.h"
#include "helperd/store.h"
#include "helperd/tunnels.h"
#include "logging/stderr_sink.h"

#if !defined(TELVIX_VERSION)
#define TELVIX_VERSION "0.0.0"
#endif

namespace helperd {

std::string ServiceVersion() {
  return TELVIX_VERSION;
}

logging::Logger StderrLogger() {
  return logging::Logger(std::make_shared<logging::StderrSink>(), logging::Level::Info);
}

base::Result<void> RunService(const base::Context& ctx, const Paths& paths, logging::Logger logger,
                              const std::function<void()>& ready) {
  // The allowed user as installed; requests are checked against the file
  // again each time, this only decides who may open the endpoint.
  auto settings = NewFileSettingsStore(paths.settingsFile);
  std::string allowed;
  if (auto s = settings->Load(); s && *s) {
    allowed = (*s)->AllowedPrincipal;
  } else if (!s) {
    logger.error("failed to read the service settings", {logging::Error(s.error())});
  }
  // The endpoint is claimed first: a second run stops here, before it
  // touches the rules or the lock record of the one that serves.
  auto listener = NewPlatformListener(paths.endpoint, allowed);
  if (!listener) return base::fail(base::wrap("listen", listener.error()));

  auto firewall = NewPlatformFirewall();
  if (!firewall) return base::fail(base::wrap("open firewall", firewall.error()));
  auto lock = std::make_shared<LockManager>(*firewall, NewFileLockStore(paths.lockFile), logger);
  // Rules from a previous run go back in force before any request is
  // served: a strict lock must not open a window across a restart.
  if (auto r = lock->Restore(); !r) logger.error("failed to restore the network lock", {logging::Error(r.error())});
  auto tunnels = NewPlatformTunnels({.root = paths.tunnelsDir, .logger = logger});
  // A restored lock lets the tunnels of this service through, as it did
  // before the restart.
  if (auto r = lock->SetServiceTunnels(tunnels->RunningInterfaces()); !r) {
    logger.error("failed to let the service's tunnels through the network lock", {logging::Error(r.error())});
  }
  Service service(lock, settings, tunnels, logger, ServiceVersion());

  const base::Context inner = ctx.withCancel();
  std::thread heartbeats([&] { lock->RunHeartbeatWatch(inner); });
  std::thread watch([&] {
    auto r = WatchFirewall(inner, [&] { lock->RulesetChanged(); });
    if (!r && !inner.done()) {
      // Without change events the rules are checked once a second.
      logger.warn("firewall changes cannot be watched; checking every second", {logging::Error(r.error())});
      while (!inner.waitFor(std::chrono::seconds(1))) lock->RulesetChanged();
    }
  });
  // Tunnel devices that come or go (an OpenVPN tunnel's device appears
  // once it has connected) and DNS servers that change with the network.
  std::thread network([&] {
    auto r = WatchNetwork(inner, [&] {
      (void)lock->SetServiceTunnels(tunnels->RunningInterfaces());
      lock->NetworkChanged();
    });
    if (!r && !inner.done()) {
      logger.warn("network changes cannot be watched; checking every two seconds", {logging::Error(r.error())});
      while (!inner.waitFor(std::chrono::seconds(2))) {
        (void)lock->SetServiceTunnels(tunnels->RunningInterfaces());
        lock->NetworkChanged();
      }
    }
  });
  logger.info("telvix helper serving",
              {logging::String("endpoint", paths.endpoint), logging::String("version", ServiceVersion())});
  if (ready) ready();
  auto served = Serve(inner, **listener, service, logger);
  inner.cancel();
  heartbeats.join();
  watch.join();
  network.join();
  lock->Shutdown();
  logger.info("telvix helper stopped");
  return served;
}

namespace {

int usage() {
  std::cerr << "usage: telvix-helper run | install --allow USER | uninstall | version\n"
               "  run                 serve in the foreground (what the service starts)\n"
               "  install --allow U   allow user U (user id or SID) and register the service\n"
               "  uninstall           release the lock, remove the service and its settings\n"
               "options: --socket PATH, --settings FILE, --lock-file FILE, --tunnels DIR, --unit-dir DIR,\n"
               "         --install-dir DIR (where install puts the helper it registers)\n";
  return 2;
}

}  // namespace

int Main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string cmd = argv[1];
  InstallRequest req;
  req.paths = DefaultPaths();
  req.unitDir = "/etc/systemd/system";
  req.packagedUnitDirs = {"/usr/lib/systemd/system", "/lib/systemd/system"};
  for (int i = 2; i < argc; ++i) {
    const std::string opt = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (opt == "--allow") {
      req.principal = value;
    } else if (opt == "--socket") {
      req.paths.endpoint = value;
    } else if (opt == "--settings") {
      req.paths.settingsFile = value;
    } else if (opt == "--lock-file") {
      req.paths.lockFile = value;
    } else if (opt == "--tunnels") {
      req.paths.tunnelsDir = value;
    } else if (opt == "--unit-dir") {
      req.unitDir = value;
    } else if (opt == "--install-dir") {
      req.installDir = base::pathFromUTF8(value);
    } else {
      return usage();
    }
  }
  if (cmd == "version") {
    std::cout << ServiceVersion() << "\n";
    return 0;
  }
  if (cmd == "run") return RunPlatformService(req.paths);
  if (cmd == "install" || cmd == "uninstall") {
    if (cmd == "install" && !validPrincipal(req.principal)) {
      std::cerr << "telvix-helper: install needs --allow with a valid user (got " << base::quote(req.principal)
                << ")\n";
      return 2;
    }
    auto r = cmd == "install" ? InstallService(req) : UninstallService(req);
    if (!r) {
      std::cerr << "telvix-helper: " << cmd << " failed: " << r.error().message() << "\n";
      return 1;
    }
    std::cout << *r;
    return 0;
  }
  return usage();
}

}  // namespace helperd
