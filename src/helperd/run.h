#pragma once

#include <functional>

#include "base/context.h"
#include "base/error.h"
#include "helperd/platform.h"
#include "logging/logger.h"

namespace helperd {

// The service's version text.
std::string ServiceVersion();

// The whole service on this OS's parts: restores a saved lock, watches the
// firewall and the heartbeats, serves requests until ctx ends, then
// releases a lock that is not strict. `ready` is called once the saved lock
// is back in force and requests are taken (what the OS's service manager
// waits for before it brings the network up).
base::Result<void> RunService(const base::Context& ctx, const Paths& paths, logging::Logger logger,
                              const std::function<void()>& ready = {});

// A logger that writes JSON lines to standard error (the journal, or the
// console of a foreground run).
logging::Logger StderrLogger();

// The command line: "run", "install --allow PRINCIPAL", "uninstall",
// "version", with path options for tests and packagers. Returns the exit
// status.
int Main(int argc, char** argv);

}  // namespace helperd
