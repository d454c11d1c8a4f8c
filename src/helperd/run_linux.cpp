#include <signal.h>

#include <thread>

#include "helperd/run.h"
#include "helperd/run_notify.h"

#if !defined(TELVIX_HELPER_SOCKET)
#define TELVIX_HELPER_SOCKET "/run/telvix/helper.sock"
#endif

namespace helperd {

Paths DefaultPaths() {
  return Paths{TELVIX_HELPER_SOCKET, "/etc/telvix/helper.json", "/var/lib/telvix/lock.json"};
}

// SIGTERM (systemd's stop) and SIGINT end the run; they are taken by a
// thread of their own with sigwait, so no handler runs in a random thread.
// Under systemd the unit is ready once the saved lock is back in force:
// the network is ordered after it.
int RunPlatformService(const Paths& paths) {
  const SystemdNotifier notifier = SystemdNotifier::FromEnvironment();
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  const base::Context ctx = base::Context::background().withCancel();
  std::thread signals([ctx, set] {
    int sig = 0;
    while (sigwait(&set, &sig) == 0) {
      if (sig == SIGTERM || sig == SIGINT || sig == SIGHUP || ctx.done()) break;
    }
    ctx.cancel();
  });
  const logging::Logger logger = StderrLogger();
  bool ready = false;
  auto r = RunService(ctx, paths, logger, [&] {
    ready = true;
    if (auto n = notifier.Notify("READY=1\nSTATUS=Serving"); !n) {
      logger.warn("failed to tell systemd the service is ready", {logging::Error(n.error())});
    }
  });
  if (ready) (void)notifier.Notify("STOPPING=1");
  if (!ctx.done()) {
    ctx.cancel();
    // Wakes the signal thread so it can end.
    ::kill(::getpid(), SIGHUP);
  }
  signals.join();
  if (!r) {
    logger.error("telvix helper failed", {logging::Error(r.error())});
    return 1;
  }
  return 0;
}

}  // namespace helperd
