#pragma once

#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "config/config.h"
#include "helper/client.h"
#include "netlock/controller/controller.h"

namespace helper {

// Where the helper listens: the named pipe \\.\pipe\Telvix.Helper on
// Windows, the build's socket path on Linux.
std::string DefaultEndpoint();

// The process's one client, on the default endpoint, trusting only a helper
// that runs as the privileged account.
std::shared_ptr<Client> NewDefaultClient();

inline constexpr base::Duration HeartbeatInterval = std::chrono::seconds(10);

// Sends "heartbeat" every HeartbeatInterval, on a fixed schedule from the
// start, until `ctx` ends; results are ignored (the lock controller learns of
// an unreachable helper from its own requests). A call that overruns ticks
// drops them. Blocks; run it on its own thread.
void RunHeartbeat(const base::Context& ctx, const Client& client, const base::Clock& clock = base::systemClock());

// The lock controller's policy source: takes the current snapshot from
// `current` at every call, so a replaced configuration applies to the next
// request. No policy when the lock is disabled (or there is no snapshot);
// otherwise the parsed allow list (empty when it does not parse) and the
// three switches.
netlock::PolicyProvider LockPolicyProvider(config::SnapshotSource current);

}  // namespace helper
