#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "helperd/firewall.h"

namespace helperd {

// What `install --allow` records: the one user, besides the administrator
// account, that may use the service (a numeric user id on Linux, a SID on
// Windows).
struct Settings {
  std::string AllowedPrincipal;

  bool operator==(const Settings&) const = default;
};

// The service's settings, readable and writable by the administrator only.
class SettingsStore {
 public:
  virtual ~SettingsStore() = default;
  // Nothing when the service was never installed for a user.
  virtual base::Result<std::optional<Settings>> Load() = 0;
  virtual base::Result<void> Save(const Settings& s) = 0;
  virtual base::Result<void> Remove() = 0;
};

// The lock in force, kept so that a restarted service (after a crash, a
// stop or a reboot) puts the same rules back and watches them again.
class LockStore {
 public:
  virtual ~LockStore() = default;
  virtual base::Result<std::optional<LockPlan>> Load() = 0;
  virtual base::Result<void> Save(const LockPlan& plan) = 0;
  virtual base::Result<void> Clear() = 0;
};

// Both kept as small JSON files that only the administrator can read,
// replaced atomically.
std::shared_ptr<SettingsStore> NewFileSettingsStore(std::filesystem::path file);
std::shared_ptr<LockStore> NewFileLockStore(std::filesystem::path file);

// The JSON forms of the two files (exposed for tests).
std::string EncodeSettings(const Settings& s);
base::Result<Settings> DecodeSettings(std::string_view text);
std::string EncodeLockPlan(const LockPlan& p);
base::Result<LockPlan> DecodeLockPlan(std::string_view text);

}  // namespace helperd
