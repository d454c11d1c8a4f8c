#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"

namespace config {

using base::Duration;

// The whole runtime configuration. Plain data, shared as a Snapshot.
struct Config {
  std::string VPNEntryName;
  std::string VPNUsername;
  std::string VPNPassword;
  std::string VPNConnection;
  std::string ConnectionsFile;
  Duration CheckInterval{};
  Duration RetryInterval{};
  std::int64_t RetryMax = 0;
  bool Notifications = false;
  bool DryRun = false;
  std::vector<std::string> Profiles;
  std::string Theme;
  std::string LogLevel;
  std::vector<std::string> CertFiles;
  std::string AlertSoundPath;
  std::int64_t AlertMinDurationSec = 0;
  bool AlertOnly = false;
  bool NetLockEnabled = false;
  bool NetLockAllowLAN = false;
  bool NetLockAllowDNS = false;
  bool NetLockStrict = false;
  std::vector<std::string> NetLockAllow;
  std::int64_t ReconnectSuccessTimeoutSec = 0;
  bool ReconnectSuccessNoAutoClose = false;
  bool ReconnectSuccessPopupEnabled = false;
  bool ReconnectSuccessSoundEnabled = false;
  std::string LogFilePath;
  std::int64_t LogMaxSizeMB = 0;
  std::int64_t LogMaxBackups = 0;
  std::int64_t LogMaxAgeDays = 0;
  bool LogCompress = false;
  std::string UpdateChannel;
  Duration UpdateInterval{};
  bool AutoDownloadUpdates = false;
  bool ApplyUpdateOnExit = false;
  std::string UpdateRepo;
  std::string UpdateBaseURL;
  bool UpdateDisabled = false;
  std::string UpdatePublicKey;
  bool UpdateRequireSignature = false;
};

// The configuration as the program shares it: immutable, held by pointer,
// and replaced whole when settings change. A reader copies the pointer once
// and works on that snapshot; nobody edits a Config another thread reads.
using Snapshot = std::shared_ptr<const Config>;
// Gives the current snapshot; called at every use by readers that must see
// a replacement.
using SnapshotSource = std::function<Snapshot()>;

inline Snapshot Share(Config cfg) {
  return std::make_shared<const Config>(std::move(cfg));
}

// Reads a variable; empty when unset. Injected so tests need not touch the
// process environment.
using EnvLookup = std::function<std::string(const std::string& name)>;

// Builds the configuration from the process environment. Never fails: an
// unreadable value falls back to its default.
Config FromEnv();
Config FromEnv(const EnvLookup& env);

// Holds a minimum alert duration within 0..3600 seconds.
std::int64_t ClampAlertMinDuration(std::int64_t seconds);

// The built-in base URL of the update manifest (a build setting).
const char* DefaultUpdateBaseURL();

}  // namespace config
