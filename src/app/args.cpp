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
    if (a == "cli") f.cli = true;
    else if (a == "dry-run") f.dryRun = true;
    else if (a == "reconnect-now") f.reconnectNow = true;
    else if (a == "check-update") f.checkUpdate = true;
    else if (a == "update") f.update = true;
  }
  return f;
}

bool consoleMode(const Flags& flags, std::string_view telvixCLI) {
  if (flags.cli) return true;
  const std::string v = base::asciiLower(base::trimSpace(telvixCLI));
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

}  // namespace app
