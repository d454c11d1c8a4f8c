/*
 * Implements the service manager by running systemctl and reading its text output. Query checks
 * the name, completes it to a unit name, runs "show" and maps the load and active states to a
 * ServiceState. List merges the loaded units with the installed unit files, then filters by prefix
 * and removes duplicates. Both go through runBounded for the time limit and treat a system not
 * booted by systemd as one without services. The parsing functions run no commands, so they can be
 * exercised on plain text.
 */
#include "monitor/systemd_services.h"

#include <algorithm>
#include <chrono>

#include "base/text.h"

namespace monitor {
namespace {

constexpr auto kCommandLimit = std::chrono::seconds(10);
constexpr std::string_view kServiceSuffix = ".service";

bool isUnitChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '-' ||
         c == '_' || c == '.' || c == '\\' || c == '@';
}

// Decides whether Query appends ".service": "sshd" becomes "sshd.service", while "home.path" is
// taken as a path unit and left alone.
bool hasUnitSuffix(std::string_view name) {
  static constexpr std::string_view kSuffixes[] = {".service", ".socket", ".target", ".timer", ".path",
                                                   ".mount",   ".device", ".scope",  ".slice", ".swap"};
  return std::any_of(std::begin(kSuffixes), std::end(kSuffixes),
                     [&](std::string_view s) { return base::endsWith(name, s); });
}

// The first line of a command's output, for error texts.
std::string firstLine(std::string_view out) {
  // Trimming first skips leading blank lines, which would otherwise give an empty first line.
  const std::string_view t = base::trimSpace(out);
  return std::string(base::trimSpace(t.substr(0, t.find('\n'))));
}

base::Error commandError(std::string_view what, const base::Error& err, std::string_view output) {
  const std::string line = firstLine(output);
  if (line.empty()) return base::wrap(what, err);
  // The original error stays wrapped as the cause; only the message gains systemctl's line.
  return base::wrap(what, base::Error::wrapping(err.message() + ": " + line, err));
}

// systemctl's own words where systemd is not the init ("System has not
// been booted with systemd as init system (PID 1). Can't operate.").
bool notBooted(std::string_view output) {
  return base::contains(output, "not been booted with systemd");
}

class SystemdServiceManager final : public ServiceManager {
 public:
  explicit SystemdServiceManager(base::CommandRunner runner) : runner_(std::move(runner)) {}

  base::Result<ServiceState> Query(const base::Context& ctx, const std::string& serviceName) override {
    if (!validUnitName(serviceName)) return base::fail("invalid service name");
    const std::string unit = hasUnitSuffix(serviceName) ? serviceName : serviceName + std::string(kServiceSuffix);
    // The "--" ends the options, so the unit can only be read as a name.
    base::RunOutput run = runBounded(ctx, {"show", "--property=LoadState,ActiveState", "--", unit});
    // The output text counts only when the command failed, and this test must precede the general
    // error return below.
    if (run.error && notBooted(run.output)) return ServiceState::NotInstalled;
    if (run.error) return base::fail(commandError("query service", *run.error, run.output));
    auto state = serviceStateFromUnit(parseSystemctlShow(run.output));
    if (!state) return base::fail(base::wrap("query service", state.error()));
    return *state;
  }

  base::Result<std::vector<std::string>> List(const base::Context& ctx, const std::string& prefix) override {
    base::RunOutput units =
        runBounded(ctx, {"list-units", "--all", "--plain", "--no-legend", "--full", "--no-pager", "--type=service"});
    if (units.error && notBooted(units.output)) return std::vector<std::string>{};
    if (units.error) return base::fail(commandError("enumerate services", *units.error, units.output));
    std::vector<std::string> all = parseUnitNames(units.output);
    // Enabled or merely installed instances that are not loaded show up
    // only among the unit files; a failure there just lists fewer.
    base::RunOutput files =
        runBounded(ctx, {"list-unit-files", "--no-legend", "--full", "--no-pager", "--type=service"});
    if (!files.error) {
      for (auto& n : parseUnitNames(files.output)) all.push_back(std::move(n));
    }
    std::vector<std::string> out;
    for (const auto& unit : all) {
      if (!base::endsWith(unit, kServiceSuffix)) continue;
      const std::string_view name = std::string_view(unit).substr(0, unit.size() - kServiceSuffix.size());
      const std::size_t cut = foldedPrefixLength(name, prefix);
      if (cut == std::string_view::npos || name.size() <= cut) continue;
      std::string suffix(name.substr(cut));
      // A unit both loaded and installed appears in the two outputs. The first sighting wins, so
      // loaded units keep their place at the front; the comparison is case-sensitive.
      if (std::find(out.begin(), out.end(), suffix) == out.end()) out.push_back(std::move(suffix));
    }
    return out;
  }

 private:
  base::RunOutput runBounded(const base::Context& ctx, const std::vector<std::string>& args) const {
    // The limit applies to each command, so List, which runs two, can take about twice as long as
    // Query.
    base::Context bounded = ctx.withTimeout(kCommandLimit);
    base::RunOutput out = runner_(bounded, "systemctl", args);
    bounded.cancel();
    return out;
  }

  base::CommandRunner runner_;
};

}  // namespace

UnitState parseSystemctlShow(std::string_view output) {
  UnitState u;
  for (const auto& raw : base::split(output, "\n")) {
    const std::string_view line = base::trimSpace(raw);
    // Splits at the first "=", so a value may itself contain one. A repeated key overwrites the
    // earlier value.
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = base::trimSpace(line.substr(0, eq));
    const std::string_view value = base::trimSpace(line.substr(eq + 1));
    if (key == "LoadState") {
      u.load = std::string(value);
    } else if (key == "ActiveState") {
      u.active = std::string(value);
    }
  }
  return u;
}

base::Result<ServiceState> serviceStateFromUnit(const UnitState& u) {
  // Must come before the active state: systemd reports a missing unit as "inactive" too, which
  // would otherwise read as Stopped.
  if (u.load == "not-found") return ServiceState::NotInstalled;
  if (u.active.empty()) return base::fail("unexpected systemctl output");
  if (u.active == "active" || u.active == "reloading") return ServiceState::Running;
  if (u.active == "inactive") return ServiceState::Stopped;
  if (u.active == "failed") return ServiceState::Failed;
  // Takes in the states in transition, such as "activating" and "deactivating".
  return ServiceState::Other;
}

std::vector<std::string> parseUnitNames(std::string_view output) {
  std::vector<std::string> names;
  for (const auto& raw : base::split(output, "\n")) {
    std::vector<std::string_view> tokens;
    std::string_view rest = base::trimSpace(raw);
    while (!rest.empty()) {
      const std::size_t end = rest.find_first_of(" \t");
      tokens.push_back(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest = base::trimSpace(rest.substr(end));
      // Two tokens are enough: a possible status mark and the unit name after it.
      if (tokens.size() == 2) break;
    }
    if (tokens.empty()) continue;
    std::string_view first = tokens[0];
    // Failed or otherwise marked units may carry a leading status mark.
    if ((first == "\xE2\x97\x8F" || first == "*" || first == "\xE2\x97\x8B") && tokens.size() > 1) first = tokens[1];
    // The dot requirement drops words that merely look like names: a summary line such as "0
    // loaded units listed." starts with "0", which passes validUnitName but has no unit type.
    if (!validUnitName(first) || first.find('.') == std::string_view::npos) continue;
    names.emplace_back(first);
  }
  return names;
}

bool validUnitName(std::string_view name) {
  // The empty check must come first, as front() on an empty view is undefined. A leading "-" is
  // refused because it would look like an option.
  return !name.empty() && name.size() <= 255 && name.front() != '-' &&
         std::all_of(name.begin(), name.end(), isUnitChar);
}

std::shared_ptr<ServiceManager> newSystemdServiceManager(base::CommandRunner runner) {
  return std::make_shared<SystemdServiceManager>(std::move(runner));
}

}  // namespace monitor
