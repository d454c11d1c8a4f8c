#include "gui/overlay.h"

#include <chrono>

#include "base/clock.h"
#include "base/text.h"
#include "connstore/legacy_migration.h"
#include "runtime/active.h"
#include "runtime/os_import.h"

namespace gui {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

void textIfSet(const Prefs& p, const char* key, std::string& field) {
  if (std::string v = p.String(key); !v.empty()) field = std::move(v);
}

void trimmedIfSet(const Prefs& p, const char* key, std::string& field) {
  if (std::string v = base::trimmed(p.String(key)); !v.empty()) field = std::move(v);
}

void positive(const Prefs& p, const char* key, std::int64_t& field) {
  if (const std::int64_t v = p.Int(key); v > 0) field = v;
}

void positiveDuration(const Prefs& p, const char* key, base::Duration unit, base::Duration& field) {
  if (const std::int64_t v = p.Int(key); v > 0) field = base::scaleSaturated(v, unit);
}

void boolean(const Prefs& p, const char* key, bool& field) {
  field = p.Bool(key, field);
}

void listIfSet(const Prefs& p, const char* key, std::vector<std::string>& field) {
  const std::string v = p.String(key);
  if (!base::trimmed(v).empty()) field = splitPrefList(v);
}

}  // namespace

std::vector<std::string> splitPrefList(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& item : base::split(text, ",")) {
    if (std::string t = base::trimmed(item); !t.empty()) out.push_back(std::move(t));
  }
  return out;
}

void overlayEntry(const Prefs& prefs, config::Config& cfg) {
  textIfSet(prefs, "vpn_connection", cfg.VPNConnection);
  textIfSet(prefs, "vpn_entry", cfg.VPNEntryName);
  textIfSet(prefs, "vpn_user", cfg.VPNUsername);
}

void prepareStore(connstore::Store* store, secret::Store* secrets, const std::string& entry, const std::string& user,
                  const ProfileDiscovery& discover) {
  if (store == nullptr) return;
  if (!entry.empty()) (void)connstore::MigrateLegacy(*store, secrets, entry, user);
  if (store->List().empty()) {
    if (discover)
      runtime::autoImportExistingOSProfiles(store, nullptr, discover);
    else
      runtime::autoImportExistingOSProfiles(store, nullptr);
  }
}

void applyPrefsToConfig(const Prefs& prefs, config::Config& cfg, connstore::Store* store, secret::Store* secrets,
                        const ProfileDiscovery& discover, bool prepare) {
  overlayEntry(prefs, cfg);
  if (prepare) prepareStore(store, secrets, cfg.VPNEntryName, cfg.VPNUsername, discover);

  positiveDuration(prefs, "check_interval_sec", seconds(1), cfg.CheckInterval);
  positiveDuration(prefs, "retry_interval_sec", seconds(1), cfg.RetryInterval);
  positive(prefs, "retry_max", cfg.RetryMax);
  boolean(prefs, "notify_enabled", cfg.Notifications);
  positive(prefs, "log_max_size_mb", cfg.LogMaxSizeMB);
  positive(prefs, "log_max_backups", cfg.LogMaxBackups);
  positive(prefs, "log_max_age_days", cfg.LogMaxAgeDays);
  boolean(prefs, "log_compress", cfg.LogCompress);
  if (prefs.Bool("alert_sound_file_set", false)) cfg.AlertSoundPath = prefs.String("alert_sound_file");
  if (prefs.Bool("alert_min_duration_set", false)) {
    cfg.AlertMinDurationSec = config::ClampAlertMinDuration(prefs.Int("alert_min_duration_sec"));
  }
  boolean(prefs, "alert_only", cfg.AlertOnly);
  boolean(prefs, "netlock_enabled", cfg.NetLockEnabled);
  boolean(prefs, "netlock_allow_lan", cfg.NetLockAllowLAN);
  boolean(prefs, "netlock_allow_dns", cfg.NetLockAllowDNS);
  boolean(prefs, "netlock_strict", cfg.NetLockStrict);
  listIfSet(prefs, "netlock_allow", cfg.NetLockAllow);
  positive(prefs, "reconnect_success_timeout_sec", cfg.ReconnectSuccessTimeoutSec);
  boolean(prefs, "reconnect_success_no_autoclose", cfg.ReconnectSuccessNoAutoClose);
  boolean(prefs, "show_reconnect_success_popup", cfg.ReconnectSuccessPopupEnabled);
  boolean(prefs, "reconnect_success_sound_enabled", cfg.ReconnectSuccessSoundEnabled);
  trimmedIfSet(prefs, "theme", cfg.Theme);
  trimmedIfSet(prefs, "log_level", cfg.LogLevel);
  listIfSet(prefs, "cert_files", cfg.CertFiles);
  trimmedIfSet(prefs, "update_repo", cfg.UpdateRepo);
  trimmedIfSet(prefs, "update_channel", cfg.UpdateChannel);
  positiveDuration(prefs, "update_interval_min", minutes(1), cfg.UpdateInterval);
  boolean(prefs, "auto_download_updates", cfg.AutoDownloadUpdates);
  boolean(prefs, "apply_update_on_exit", cfg.ApplyUpdateOnExit);
  boolean(prefs, "update_disabled", cfg.UpdateDisabled);
  boolean(prefs, "update_require_signature", cfg.UpdateRequireSignature);

  if (auto conn = runtime::resolveActiveConnection(cfg, store, &prefs)) {
    cfg.VPNEntryName = conn->Name;
    if (!conn->Username.empty()) cfg.VPNUsername = conn->Username;
  }
}

}  // namespace gui
