#pragma once

#include <functional>
#include <vector>

#include "config/config.h"
#include "connstore/store.h"
#include "gui/prefs.h"
#include "monitor/discovery.h"
#include "secret/secret.h"

namespace gui {

// The OS's VPN profiles for the silent import into an empty store (tests
// pass their own list).
using ProfileDiscovery = std::function<std::vector<monitor::ProfileEntry>()>;

// Lays the stored preferences over the configuration built from the
// environment. A stored value only ever overrides a field, except through
// the two "_set" markers the settings dialog writes, which let an empty
// sound path or a zero minimum duration apply. `store` may be null.
// `prepare` false leaves the store's part (prepareStore) to the caller,
// which has run it already.
void applyPrefsToConfig(const Prefs& prefs, config::Config& cfg, connstore::Store* store, secret::Store* secrets,
                        const ProfileDiscovery& discover = nullptr, bool prepare = true);

// The watched entry and user as the preferences name them, laid over `cfg`.
void overlayEntry(const Prefs& prefs, config::Config& cfg);

// The store's part of laying the preferences over the configuration: the
// legacy migration of `entry` and, with an empty store, the import of the
// OS's own profiles. It may write the keyring and run the OS's tools, so
// the settings dialog runs it on a task. `store` may be null.
void prepareStore(connstore::Store* store, secret::Store* secrets, const std::string& entry, const std::string& user,
                  const ProfileDiscovery& discover = nullptr);

// A list stored as text: split at ",", items trimmed, empty items dropped.
std::vector<std::string> splitPrefList(const std::string& text);

}  // namespace gui
