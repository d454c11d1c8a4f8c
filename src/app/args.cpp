#include "app/args.h"

#include "base/text.h"

namespace app {

Flags scanArgs(const std::vector<std::string>& args) {
  Flags f;
  for (const auto& raw : args) {
    std::string_view a = raw;
    if (a.starts_with("--")) {
      a.remove_prefix(2);
    } else if (a.starts_with("-")) {
      a.remove_prefix(1);
    } else {
      continue;
    }
    if (a == "cli")
      f.cli = true;
    else if (a == "dry-run")
      f.dryRun = true;
    else if (a == "reconnect-now")
      f.reconnectNow = true;
    else if (a == "check-update")
      f.checkUpdate = true;
    else if (a == "update")
      f.update = true;
    else if (a == "help" || a == "h")
      f.help = true;
    else if (a == "version")
      f.version = true;
  }
  return f;
}

std::string usageText() {
#if defined(_WIN32)
  constexpr std::string_view entry = "a RAS entry name";
#else
  constexpr std::string_view entry = "a NetworkManager connection name";
#endif
  std::string t =
      "Usage: telvix [switches]\n"
      "\n"
      "Watches one VPN connection, alerts when it drops, reconnects it and can hold a\n"
      "network lock while it is down. Without switches the tray application starts.\n"
      "\n"
      "Switches (one or two leading dashes):\n"
      "  -cli             the console monitor: one line per status until Ctrl+C\n"
      "  -dry-run         report what would be done instead of doing it\n"
      "  -reconnect-now   reconnect the active connection once, then exit\n"
      "  -check-update    check for an update; exit 0 up to date, 10 available, 3 failed\n"
      "  -update          check, then download and stage an available update\n"
      "  -version         print the version\n"
      "  -help, -h        print this help\n"
      "\n"
      "Most used environment variables:\n"
      "  VPN_ENTRY_NAME       profile to watch: ";
  t += entry;
  t += ", \"OpenVPN: NAME\" or \"WireGuard: NAME\"\n"
       "  VPN_CONNECTION       ID or name of a stored connection to watch\n"
       "  CHECK_INTERVAL_SEC   seconds between status checks (default 5)\n"
       "  RETRY_INTERVAL_SEC   first spacing of reconnect attempts in seconds (default 10)\n"
       "  RETRY_MAX            reconnect attempts per outage (default 3)\n"
       "  ALERT_ONLY           true: alert, never reconnect automatically\n"
       "  NETLOCK_ENABLED      true: hold the network lock while the VPN is down\n"
       "  LOG_FILE, LOG_LEVEL  log file and minimum level (debug, info, warn, error)\n"
       "  TELVIX_CLI           1, true, yes or on: the console monitor\n";
  return t;
}

bool consoleMode(const Flags& flags, std::string_view telvixCLI) {
  if (flags.cli) return true;
  const std::string v = base::asciiLower(base::trimSpace(telvixCLI));
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

}  // namespace app
