#pragma once

#include <functional>
#include <vector>

#include "connstore/store.h"
#include "logging/logger.h"
#include "monitor/discovery.h"

namespace runtime {

// The connection type an OS profile becomes when imported: a RAS entry is
// "sstp" when its lower-cased name contains "sstp" and "l2tp" otherwise;
// OpenVPN and WireGuard profiles keep their kind; anything else is "l2tp".
vpnconn::Type importTypeFor(const monitor::ProfileEntry& entry);

// On an empty store, puts one unmanaged connection (new ID, the profile's
// name, its import type) per discovered profile, in discovery order, and
// logs each one it stored. Does nothing without a store or when the store
// holds a connection. `logger` may be null.
void autoImportExistingOSProfiles(connstore::Store* store, const logging::Logger* logger);

// The same with the profiles from `discover` (tests).
void autoImportExistingOSProfiles(connstore::Store* store, const logging::Logger* logger,
                                  const std::function<std::vector<monitor::ProfileEntry>()>& discover);

}  // namespace runtime
