#include "monitor/tunnel_status.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/fs.h"
#include "base/text.h"
#include "base/time.h"
#include "vpnimport/ovpn_import.h"
#include "vpnrules/kinds.h"
#include "vpnrules/tunnel_name.h"

namespace monitor {
namespace {

std::string joinDir(const std::string& dir, const std::string& file) {
  return base::utf8FromPath(base::pathFromUTF8(dir) / base::pathFromUTF8(file));
}

// The helper's verdict on a tunnel it runs: none when the tunnel is not
// the helper's ("missing") or the helper does not answer in time.
std::optional<bool> helperVerdict(const base::Context& ctx, const Kind& kind, const std::string& name,
                                  const DriverDeps& deps) {
  if (!deps.helper) return std::nullopt;
  vpnconn::Connection c;
  c.Name = name;
  c.Type = kind;
  const base::Context bounded = ctx.withTimeout(deps.helperLimit);
  auto state = deps.helper->TunnelStatus(bounded, c);
  bounded.cancel();
  if (state && *state == vpnconn::TunnelStateUp) return true;
  if (state && *state == vpnconn::TunnelStateDown) return false;
  return std::nullopt;
}

StatusResult verdictFor(bool up, const std::string& name, std::string device = {}) {
  if (up) return {true, "connected to " + name, std::nullopt, std::move(device)};
  return {false, "not connected to " + name, std::nullopt, std::move(device)};
}

StatusResult silentTunnel(const std::string& name, base::Duration silentFor, std::string device = {}) {
  return {false,
          "not connected to " + name + ": nothing came through the tunnel for " +
              base::formatDuration(std::chrono::duration_cast<std::chrono::seconds>(silentFor)),
          std::nullopt, std::move(device)};
}

// How long a user's OpenVPN tunnel may leave the system's own traffic
// unanswered: the profile's ping period ("ping N", "keepalive N M"; 10 s,
// the usual pushed value, when the profile says none or cannot be read)
// and some slack.
base::Duration openVPNSentWindow(const std::string& profilePath) {
  base::Duration ping = std::chrono::seconds(10);
  std::ifstream in(base::pathFromUTF8(profilePath), std::ios::binary);
  std::string line;
  while (in && std::getline(in, line)) {
    const std::string_view l = base::trimSpace(line);
    for (std::string_view key : {"ping ", "keepalive "}) {
      if (!base::startsWith(l, key)) continue;
      const long n = std::strtol(std::string(l.substr(key.size())).c_str(), nullptr, 10);
      if (n > 0 && n <= 3600) ping = std::chrono::seconds(n);
    }
  }
  return ping + std::max<base::Duration>(std::chrono::seconds(4), ping / 4);
}

}  // namespace

bool validOpenVPNProfileName(std::string_view name) {
  return !name.empty() && name.find_first_of("\\/:") == std::string_view::npos &&
         name.find("..") == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::string openVPNServiceFor(const OpenVPNConfigDir& dir, const std::string& profile) {
  // A systemd template "unit@.type" becomes the instance "unit@profile.type".
  const std::size_t at = dir.service.find("@.");
  if (at == std::string::npos) return dir.service;
  return dir.service.substr(0, at + 1) + profile + dir.service.substr(at + 1);
}

base::Result<std::optional<OpenVPNProfileFile>> openVPNConfigPath(const std::vector<OpenVPNConfigDir>& dirs,
                                                                  const std::string& name) {
  if (!validOpenVPNProfileName(name)) return std::optional<OpenVPNProfileFile>{};
  std::optional<base::Error> denied;
  for (const OpenVPNConfigDir& dir : dirs) {
    const std::string candidate = joinDir(dir.path, name + dir.ext);
    std::error_code ec;
    const auto status = std::filesystem::status(base::pathFromUTF8(candidate), ec);
    if (!ec && std::filesystem::is_regular_file(status)) {
      return std::optional<OpenVPNProfileFile>{OpenVPNProfileFile{candidate, openVPNServiceFor(dir, name)}};
    }
    if (ec == std::errc::permission_denied && !denied) denied = base::Error(candidate + ": " + ec.message());
  }
  if (denied) return base::fail(*denied);
  return std::optional<OpenVPNProfileFile>{};
}

std::string openVPNProfileDevice(const std::string& path) {
  std::ifstream in(base::pathFromUTF8(path), std::ios::binary);
  if (!in) return {};
  auto parsed = vpnimport::ParseOVPN(in);
  if (!parsed) return {};
  // The directive takes one word; a later one overrides an earlier one.
  std::string_view dev;
  for (const vpnconn::Directive& d : parsed->options.Extra) {
    if (d.Name != "dev") continue;
    dev = base::trimSpace(d.Value);
    dev = dev.substr(0, dev.find_first_of(" \t"));
  }
  return std::string(dev);
}

std::vector<std::string> listOpenVPNProfiles(const std::vector<OpenVPNConfigDir>& dirs) {
  std::vector<std::string> names;
  std::vector<std::string> seen;  // folded
  for (const auto& dir : dirs) {
    std::vector<std::string> files;
    std::error_code ec;
    std::filesystem::directory_iterator it(base::pathFromUTF8(dir.path), ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      const std::string file = base::utf8FromPath(it->path().filename());
      // Like a "*.ovpn" pattern: the extension's case must match, and the
      // entry need not be checked further.
      if (file.size() < dir.ext.size() || !base::endsWith(file, dir.ext)) continue;
      files.push_back(file);
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      // The name is the file name without its final extension.
      const std::size_t dot = file.rfind('.');
      std::string name = file.substr(0, dot);
      std::string folded = base::foldCase(name);
      if (std::find(seen.begin(), seen.end(), folded) != seen.end()) continue;
      seen.push_back(std::move(folded));
      names.push_back(std::move(name));
    }
  }
  return names;
}

StatusResult openVPNStatus(const base::Context& ctx, const SystemView& view, const std::string& name,
                           const DriverDeps& deps) {
  if (view.tunnelsFromHelper) {
    // On Linux the helper names its tunnel's device after the tunnel;
    // OpenVPN for Windows picks one of its own adapters.
    if (auto up = helperVerdict(ctx, std::string(KindOpenVPN), name, deps)) {
      const bool named = view.openVPNDeviceFromProfile && vpnrules::validTunnelName(name, vpnrules::TypeOpenVPN);
      return verdictFor(*up, name, named ? vpnrules::tunnelInterface(name) : std::string());
    }
  }
  const auto found = openVPNConfigPath(view.openVPNDirs, name);
  if (!found) return {false, "OpenVPN profile " + name + " is not readable", found.error()};
  const auto& file = *found;
  if (!file) {
    // A tunnel the helper service runs has no profile the user can read:
    // its configuration is the service's own. It runs on a tun or tap
    // device the service names after the tunnel.
    if (view.openVPNDeviceFromProfile && vpnrules::validTunnelName(name, vpnrules::TypeOpenVPN)) {
      const std::string dev = vpnrules::tunnelInterface(name);
      auto list = view.adapters->List();
      if (!list) return {false, "OpenVPN adapter status unavailable", list.error()};
      for (const Adapter& a : *list) {
        if (a.friendlyName != dev || (a.kind != DeviceKind::Tun && a.kind != DeviceKind::Tap)) continue;
        return verdictFor(a.up, name, dev);
      }
    }
    return {false, "OpenVPN profile " + name + " was not found", std::nullopt};
  }
  if (!file->service.empty()) {
    auto state = view.services->Query(ctx, file->service);
    if (!state) return {false, "OpenVPN service status unavailable", state.error()};
    if (*state != ServiceState::Running) return {false, "OpenVPN service is not running", std::nullopt};
  }
  if (!view.openVPNDeviceFromProfile) {
    auto list = view.adapters->List();
    if (!list) return {false, "OpenVPN adapter status unavailable", list.error()};
    std::vector<const Adapter*> up;
    for (const Adapter& a : *list) {
      if (a.up && isOpenVPNAdapter(a.friendlyName, a.description)) up.push_back(&a);
    }
    if (up.empty()) return verdictFor(false, name);
    // The adapter stays up while OpenVPN retries after a silent server.
    // Only a lone OpenVPN adapter is surely this profile's: with several up,
    // which one carries it cannot be told, and none is judged.
    if (deps.watch && up.size() == 1) {
      const auto look =
          deps.watch->check(view, up.front()->friendlyName, openVPNSentWindow(file->path), deps.clock->steadyNow());
      if (!look.alive) return silentTunnel(name, look.silentFor);
    }
    return verdictFor(true, name);
  }
  // A profile whose content cannot be read (a root-only file under
  // /etc/openvpn, say) still has its tunnel on a device OpenVPN creates.
  const std::string dev = openVPNProfileDevice(file->path);
  // "dev tun" leaves the number to the kernel: no name to give.
  const std::string named = dev == "tun" || dev == "tap" ? std::string() : dev;
  auto device = openVPNDeviceFor(*view.adapters, dev);
  if (!device) return {false, "OpenVPN adapter status unavailable", device.error()};
  if (!*device) return verdictFor(false, name, named);
  // With persist-tun the device stays up while OpenVPN retries after a
  // silent server: what comes through it decides.
  if (deps.watch) {
    const auto look = deps.watch->check(view, **device, openVPNSentWindow(file->path), deps.clock->steadyNow());
    if (!look.alive) return silentTunnel(name, look.silentFor, named);
  }
  return verdictFor(true, name, named);
}

namespace {

// Whether an interface of exactly this name is up; Linux interface names
// are case-sensitive.
base::Result<bool> interfaceUp(AdapterList& adapters, const std::string& name) {
  auto list = adapters.List();
  if (!list) return base::fail(list.error());
  return std::any_of(list->begin(), list->end(), [&](const Adapter& a) { return a.up && a.friendlyName == name; });
}

}  // namespace

StatusResult wireGuardStatus(const base::Context& ctx, const SystemView& view, const std::string& name,
                             const DriverDeps& deps) {
  constexpr std::string_view kUnavailable = "WireGuard tunnel status unavailable";
  if (view.tunnelsFromHelper) {
    // "missing" (not the service's tunnel) or no answer (no service): what
    // the OS shows is all there is to go by.
    if (auto up = helperVerdict(ctx, std::string(KindWireGuard), name, deps)) return verdictFor(*up, name);
  }
  auto state = view.services->Query(ctx, view.wireGuardServicePrefix + name + view.wireGuardServiceSuffix);
  if (!state) return {false, std::string(kUnavailable), state.error()};
  if (view.wireGuardByInterface) {
    auto up = interfaceUp(*view.adapters, name);
    if (!up) return {false, std::string(kUnavailable), up.error()};
    if (*up && *state != ServiceState::Failed) {
      // An interface that is up stays up without a peer: what comes
      // through it decides.
      if (deps.watch) {
        const auto look = deps.watch->check(view, name, base::Duration(0), deps.clock->steadyNow());
        if (!look.alive) return silentTunnel(name, look.silentFor);
      }
      return {true, "connected to " + name, std::nullopt};
    }
    if (!*up && *state == ServiceState::NotInstalled) {
      return {false, "WireGuard tunnel " + name + " is not installed", std::nullopt};
    }
    return {false, "not connected to " + name, std::nullopt};
  }
  switch (*state) {
    case ServiceState::NotInstalled:
      return {false, "WireGuard tunnel " + name + " is not installed", std::nullopt};
    case ServiceState::Running:
      // A running tunnel service keeps its adapter up without a peer: what
      // comes through the adapter (named after the tunnel) decides.
      if (deps.watch) {
        const auto look = deps.watch->check(view, name, base::Duration(0), deps.clock->steadyNow());
        if (!look.alive) return silentTunnel(name, look.silentFor);
      }
      return {true, "connected to " + name, std::nullopt};
    default:
      return {false, "not connected to " + name, std::nullopt};
  }
}

std::vector<netlock::Endpoint> helperTunnelEndpoints(const base::Context& ctx, const Kind& kind,
                                                     const std::string& name,
                                                     const std::shared_ptr<vpnconn::TunnelHelper>& helper) {
  if (!helper) return {};
  vpnconn::Connection c;
  c.Name = name;
  if (kind == KindOpenVPN || kind == KindWireGuard) c.Type = kind;
  // A helper that hangs must not hold the check that reports to the lock.
  const base::Context bounded = ctx.withTimeout(DriverDeps{}.helperLimit);
  auto list = helper->TunnelEndpoints(bounded, c);
  bounded.cancel();
  if (!list) return {};
  return std::move(*list);
}

std::vector<netlock::Endpoint> openVPNEndpoints(const base::Context& ctx, const SystemView& view,
                                                const std::string& name,
                                                const std::shared_ptr<vpnconn::TunnelHelper>& helper) {
  const auto found = openVPNConfigPath(view.openVPNDirs, name);
  if (found && *found) {
    std::ifstream in(base::pathFromUTF8((*found)->path), std::ios::binary);
    if (in) {
      auto list = vpnimport::EndpointsFromOVPN(in);
      if (!list.empty()) return list;
    }
  }
  return helperTunnelEndpoints(ctx, std::string(KindOpenVPN), name, helper);
}

StatusResult tunnelStatus(const base::Context& ctx, const SystemView& view, const Kind& kind, const std::string& name,
                          const DriverDeps& deps) {
  if (kind == KindOpenVPN) return openVPNStatus(ctx, view, name, deps);
  if (kind == KindWireGuard) {
    // The interface (Linux, within its length limit) or adapter (Windows)
    // is named after the tunnel.
    StatusResult r = wireGuardStatus(ctx, view, name, deps);
    r.device = view.wireGuardByInterface ? vpnrules::tunnelInterface(name) : name;
    return r;
  }
  return {false, kind + " tunnels are not supported on this system", std::nullopt};
}

std::vector<netlock::Endpoint> tunnelEndpoints(const base::Context& ctx, const SystemView& view, const Kind& kind,
                                               const std::string& name,
                                               const std::shared_ptr<vpnconn::TunnelHelper>& helper) {
  if (kind == KindOpenVPN) return openVPNEndpoints(ctx, view, name, helper);
  if (kind == KindWireGuard) return helperTunnelEndpoints(ctx, kind, name, helper);
  return {};
}

}  // namespace monitor
