/*
 * Builds a Config from named string variables supplied by a lookup function. FromEnv() passes a
 * lookup over the process environment to the other overload, which wraps it in a Reader and fills
 * the fields by name. Reader turns strings into numbers, flags, lists or text; a number or flag it
 * cannot read yields the default given at the call, so no parse error reaches the caller. Range
 * rules come on top: the check interval must be positive, the alert duration is clamped and scaled
 * durations saturate.
 */
#include "config/config.h"

#include <charconv>
#include <chrono>

#include "base/fs.h"
#include "base/text.h"

namespace config {
namespace {

using namespace std::chrono_literals;

// Holds the lookup by reference, so the function must outlive the Reader; in FromEnv it is a
// parameter and the Reader a local.
class Reader {
 public:
  explicit Reader(const EnvLookup& env) : env_(env) {}

  // Base-10 signed 64-bit integer with optional sign; the raw value is not
  // trimmed, so " 7" does not read.
  std::int64_t integer(const std::string& name, std::int64_t def) const {
    const std::string v = env_(name);
    if (v.empty()) return def;
    std::string_view digits = v;
    bool negative = false;
    if (digits.front() == '+' || digits.front() == '-') {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    // The sign is already gone, so a lone "-" leaves nothing and "+-5" leaves "-5"; both give the
    // default, as does "10s".
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return def;
    // Parse the magnitude unsigned so that the most negative value reads too.
    std::uint64_t mag = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return def;
    constexpr auto maxPos = static_cast<std::uint64_t>(INT64_MAX);
    if (negative) {
      if (mag > maxPos + 1) return def;
      // 2^63 does not fit a positive int64, so it cannot be cast and negated like smaller
      // magnitudes; "-9223372036854775808" takes the INT64_MIN branch.
      return mag == maxPos + 1 ? INT64_MIN : -static_cast<std::int64_t>(mag);
    }
    if (mag > maxPos) return def;
    return static_cast<std::int64_t>(mag);
  }

  bool boolean(const std::string& name, bool def) const {
    // Unlike integer(), this forgives case and surrounding space: " Yes " is true. Unset or
    // unknown text such as "2" gives the default, not false.
    const std::string v = base::asciiLower(base::trimSpace(env_(name)));
    if (v == "1" || v == "true" || v == "yes" || v == "on") return true;
    if (v == "0" || v == "false" || v == "no" || v == "off") return false;
    return def;
  }

  std::vector<std::string> list(const std::string& name) const {
    std::vector<std::string> out;
    const std::string v = base::trimmed(env_(name));
    if (v.empty()) return out;
    for (const auto& piece : base::split(v, ",")) {
      std::string p = base::trimmed(piece);
      // Drops blank pieces, so "a, ,b," gives just a and b.
      if (!p.empty()) out.push_back(std::move(p));
    }
    return out;
  }

  std::string trimmed(const std::string& name) const { return base::trimmed(env_(name)); }
  std::string raw(const std::string& name) const { return env_(name); }

  // Seconds or minutes scaled to a duration, saturating instead of
  // overflowing for absurd values.
  template <class Unit>
  static base::Duration scaled(std::int64_t n) {
    constexpr std::int64_t perUnit = std::chrono::duration_cast<base::Duration>(Unit(1)).count();
    // Compares before multiplying, since signed overflow is undefined. The division truncates
    // toward zero, so an n equal to the quotient still fits after scaling.
    if (n > INT64_MAX / perUnit) return base::Duration(INT64_MAX);
    if (n < INT64_MIN / perUnit) return base::Duration(INT64_MIN);
    return base::Duration(n * perUnit);
  }

 private:
  const EnvLookup& env_;
};

}  // namespace

std::int64_t ClampAlertMinDuration(std::int64_t seconds) {
  if (seconds < 0) return 0;
  if (seconds > 3600) return 3600;
  return seconds;
}

const char* DefaultUpdateBaseURL() { return TELVIX_UPDATE_BASE_URL; }

// The lambda becomes an EnvLookup temporary that lives until the inner call returns, long enough
// for the Reader's reference to it.
Config FromEnv() { return FromEnv([](const std::string& name) { return base::getEnv(name); }); }

Config FromEnv(const EnvLookup& env) {
  const Reader r(env);
  Config c;
  // The monitor's timer needs a positive period; a zero or negative value
  // falls back to the default rather than stopping the program.
  const std::int64_t check = r.integer("CHECK_INTERVAL_SEC", 5);
  c.CheckInterval = Reader::scaled<std::chrono::seconds>(check > 0 ? check : 5);
  c.RetryInterval = Reader::scaled<std::chrono::seconds>(r.integer("RETRY_INTERVAL_SEC", 10));
  c.RetryMax = r.integer("RETRY_MAX", 3);
  c.Notifications = r.boolean("NOTIFY_ENABLED", true);
  c.LogMaxSizeMB = r.integer("LOG_MAX_SIZE_MB", 10);
  c.LogMaxBackups = r.integer("LOG_MAX_BACKUPS", 3);
  c.LogMaxAgeDays = r.integer("LOG_MAX_AGE_DAYS", 7);
  c.LogCompress = r.boolean("LOG_COMPRESS", true);
  c.AlertSoundPath = r.raw("ALERT_SOUND_FILE");
  // Out-of-range values go to the nearest bound, not to the default: 7200 becomes 3600 and -5
  // becomes 0.
  c.AlertMinDurationSec = ClampAlertMinDuration(r.integer("ALERT_MIN_DURATION_SEC", 0));
  c.AlertOnly = r.boolean("ALERT_ONLY", false);
  c.DryRun = r.boolean("TELVIX_DRY_RUN", false);
  c.NetLockEnabled = r.boolean("NETLOCK_ENABLED", false);
  c.NetLockAllowLAN = r.boolean("NETLOCK_ALLOW_LAN", false);
  c.NetLockAllowDNS = r.boolean("NETLOCK_ALLOW_DNS", true);
  c.NetLockStrict = r.boolean("NETLOCK_STRICT", false);
  c.NetLockAllow = r.list("NETLOCK_ALLOW");
  c.ReconnectSuccessTimeoutSec = r.integer("RECONNECT_SUCCESS_TIMEOUT_SEC", 8);
  c.ReconnectSuccessNoAutoClose = r.boolean("RECONNECT_SUCCESS_NO_AUTOCLOSE", false);
  c.ReconnectSuccessPopupEnabled = r.boolean("SHOW_RECONNECT_SUCCESS_POPUP", true);
  c.ReconnectSuccessSoundEnabled = r.boolean("RECONNECT_SUCCESS_SOUND_ENABLED", true);
  c.Theme = r.trimmed("THEME");
  c.LogLevel = r.trimmed("LOG_LEVEL");
  c.CertFiles = r.list("CERT_FILES");
  std::string channel = r.trimmed("UPDATE_CHANNEL");
  // A blank value counts as unset, and case is folded so that "Beta" and "beta" select the same
  // channel.
  c.UpdateChannel = base::foldCase(channel.empty() ? "stable" : channel);
  c.UpdateInterval = Reader::scaled<std::chrono::minutes>(r.integer("UPDATE_INTERVAL_MIN", 360));
  c.AutoDownloadUpdates = r.boolean("AUTO_DOWNLOAD_UPDATES", false);
  c.ApplyUpdateOnExit = r.boolean("APPLY_UPDATE_ON_EXIT", true);
  c.UpdateRepo = r.trimmed("UPDATE_REPO");
  c.UpdateBaseURL = r.trimmed("UPDATE_BASE_URL");
  if (c.UpdateBaseURL.empty()) c.UpdateBaseURL = DefaultUpdateBaseURL();
  c.UpdateDisabled = r.boolean("UPDATE_DISABLED", false);
  c.UpdatePublicKey = r.trimmed("UPDATE_PUBLIC_KEY");
  c.UpdateRequireSignature = r.boolean("UPDATE_REQUIRE_SIGNATURE", true);
  // Read raw, so spaces at either end of a name or password stay part of it.
  c.VPNEntryName = r.raw("VPN_ENTRY_NAME");
  c.VPNUsername = r.raw("VPN_USERNAME");
  c.VPNPassword = r.raw("VPN_PASSWORD");
  c.VPNConnection = r.trimmed("VPN_CONNECTION");
  c.ConnectionsFile = r.trimmed("TELVIX_CONNECTIONS_FILE");
  c.LogFilePath = r.raw("LOG_FILE");
  return c;
}

}  // namespace config
