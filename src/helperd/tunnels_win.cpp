// windows.h first: the other Win32 headers depend on it.
// clang-format off
#include <windows.h>
// clang-format on

#include "helperd/tunnels_win.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/random.h"
#include "base/text.h"
#include "base/win.h"
#include "helperd/machine_certs.h"
#include "helperd/pipe_win.h"
#include "helperd/tunnels_config.h"
#include "helperd/wireguard_state.h"
#include "vpnrules/datapath.h"
#include "vpnrules/kinds.h"
#include "vpnrules/tunnel_name.h"

namespace helperd::win {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTypeFile = "type";
constexpr std::string_view kEndpointsFile = "endpoints";

// How long a request to bring a tunnel up waits for it to carry traffic
// (as on Linux): OpenVPN's connect, WireGuard's answer to a probe.
constexpr auto kOpenVPNConnectWait = std::chrono::seconds(60);
constexpr auto kWireGuardConnectWait = std::chrono::seconds(15);

// The management interface's password: 32 hexadecimal digits.
std::string managementPassword() {
  unsigned char buf[16];
  if (!base::secureRandom(buf, sizeof buf)) return {};
  return base::encodeHex(buf, sizeof buf);
}

// The prefixes of "Address = a, b" lines of a tunnel configuration.
std::vector<base::IPPrefix> configAddresses(std::string_view conf) {
  std::vector<base::IPPrefix> out;
  for (const auto& raw : base::split(conf, "\n")) {
    const std::string_view line = base::trimSpace(raw);
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || base::trimSpace(line.substr(0, eq)) != "Address") continue;
    for (const auto& part : base::split(line.substr(eq + 1), ",")) {
      if (auto p = base::parseIPPrefix(base::trimSpace(part))) out.push_back(*p);
    }
  }
  return out;
}

// A tunnel's folder and files hold key material: every file in it inherits
// the folder's LocalSystem and Administrators only descriptor.
std::string readSmall(const fs::path& p) {
  return base::readFile(p).value_or("");
}

bool isFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The form OpenVPN reads in a configuration line: forward slashes, so that
// no backslash escape applies.
std::string forwardSlashes(const fs::path& p) {
  std::string s = base::utf8FromPath(p);
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

base::Error invalidTunnel(const base::Error& e) {
  return codedError("invalid_tunnel", base::wrap("invalid tunnel settings", e).message());
}

class WindowsTunnels final : public TunnelOps {
 public:
  explicit WindowsTunnels(WindowsTunnelOptions o) : o_(std::move(o)) {
    if (!o_.certs) o_.certs = certstore::NewPlatformStores();
  }

  base::Result<std::string> Status(const base::Context&, const std::string& name, const std::string& type) override {
    std::lock_guard lock(mu_);
    if (name.empty()) {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(o_.root, ec)) {
        const std::string n = base::utf8FromPath(entry.path().filename());
        const std::string t = ownedType(n);
        if (t.empty()) continue;
        auto up = isUp(n, t);
        if (!up) return base::fail(up.error());
        if (*up) return std::string("up");
      }
      return std::string("down");
    }
    if (ownedType(name) != type) return std::string("missing");
    auto up = isUp(name, type);
    if (!up) return base::fail(up.error());
    return std::string(*up ? "up" : "down");
  }

  base::Result<std::vector<netlock::Endpoint>> Endpoints(const base::Context&, const std::string& name) override {
    std::lock_guard lock(mu_);
    if (ownedType(name).empty()) return std::vector<netlock::Endpoint>{};
    return ParseEndpointsText(readSmall(folder(name) / kEndpointsFile));
  }

  base::Result<void> Apply(const base::Context&, const ipc::TunnelSpec& spec) override {
    std::lock_guard lock(mu_);
    if (auto r = runtimePresent(spec.Type); !r) return r;
    const fs::path dir = folder(spec.Name);
    std::vector<TunnelFile> files;
    if (spec.Type == vpnrules::TypeOpenVPN) {
      // The service follows the connection through OpenVPN's management
      // interface on 127.0.0.1, behind a password only this folder holds.
      OpenVPNManagementSetting management;
      if (auto port = o_.runtime->FreeLocalPort()) {
        management = {*port, managementPassword()};
      } else {
        o_.logger.warn("no port for OpenVPN's management interface; following the tunnel by its adapter",
                       {logging::String("tunnel", spec.Name), logging::Error(port.error())});
      }
      if (management.password.empty()) management.port = 0;
      auto f = OpenVPNFiles(spec, forwardSlashes(dir), OpenVPNDevice::RuntimeAdapter, management);
      if (!f) return base::fail(invalidTunnel(f.error()));
      files = std::move(*f);
    } else {
      auto conf = WireGuardServiceConfig(spec);
      if (!conf) return base::fail(invalidTunnel(conf.error()));
      files.push_back({wireGuardConfName(spec.Name), std::move(*conf)});
    }
    // A runtime object of this name that this service did not make stays
    // as it is, and so does the name.
    if (auto r = refuseForeign(spec.Name, spec.Type); !r) return r;
    const std::string previous = ownedType(spec.Name);
    if (!previous.empty() && previous != spec.Type) {
      if (auto r = refuseForeign(spec.Name, previous); !r) return r;
    }
    // A tunnel that was running runs again with the new files; the runtimes
    // read them only when they start it.
    bool wasOn = false;
    // The files of a running tunnel are kept until the new ones are up: a
    // change that does not come up puts them back, and the tunnel the user
    // had runs again.
    std::vector<TunnelFile> kept;
    if (!previous.empty()) {
      wasOn = switchedOn(spec.Name, previous);
      if (wasOn) kept = folderFiles(dir);
      if (auto r = down(spec.Name, previous); !r) return r;
    }
    files.push_back({std::string(kEndpointsFile), EndpointsText(spec)});
    files.push_back({std::string(kTypeFile), spec.Type + "\n"});
    auto changed = writeFolder(dir, files);
    if (changed) {
      o_.logger.info("tunnel configuration written",
                     {logging::String("tunnel", spec.Name), logging::String("type", spec.Type)});
      if (!wasOn) return base::ok();
      changed = up(spec.Name, spec.Type);
      if (changed) return base::ok();
      (void)down(spec.Name, spec.Type);
    } else if (!wasOn) {
      return changed;
    }
    return restore(spec.Name, previous, kept, changed.error());
  }

  base::Result<void> Remove(const base::Context&, const std::string& name, const std::string& type) override {
    std::lock_guard lock(mu_);
    // Nothing of ours by that name and type: nothing to do, and whatever
    // else carries the name is left alone.
    if (ownedType(name) != type) return base::ok();
    if (auto r = down(name, type); !r) return r;
    std::error_code ec;
    fs::remove_all(folder(name), ec);
    if (ec) return base::fail(base::Error("remove tunnel folder: " + ec.message()));
    o_.logger.info("tunnel removed", {logging::String("tunnel", name)});
    return base::ok();
  }

  // Up means carrying traffic: the request returns once the tunnel is, or
  // fails when it is not within its wait, which holds no lock.
  base::Result<void> Up(const base::Context& ctx, const std::string& name, const std::string& type) override {
    std::shared_ptr<OpenVPNManagement> management;
    {
      std::lock_guard lock(mu_);
      if (ownedType(name) != type) return base::fail(codedError("missing", "no " + type + " tunnel named " + name));
      if (auto r = runtimePresent(type); !r) return r;
      if (type == vpnrules::TypeWireGuard) {
        auto carries = wireGuardReconnect(name);
        if (!carries) return base::fail(carries.error());
        if (*carries) return base::ok();
      } else {
        if (auto r = up(name, type); !r) return r;
        auto addr = managementAddress(name);
        if (!addr) return base::ok();
        management = this->management(name, *addr);
        const auto v = management->verdict();
        if (v.up) return base::ok();
        if (v.state == "CONNECTED") {
          // Connected by OpenVPN's account, silent by the server's: this
          // connection starts over, the service and its other profiles
          // are left alone.
          o_.logger.info("openvpn restarted: nothing from the server",
                         {logging::String("tunnel", name), logging::Duration("silent_for", v.silentFor)});
          (void)management->command("signal SIGUSR1");
        }
      }
    }
    if (type == vpnrules::TypeWireGuard) return awaitWireGuard(ctx, name);
    if (management->waitUp(kOpenVPNConnectWait, [&] { return ctx.done(); })) return base::ok();
    return base::fail("OpenVPN did not connect within " + std::to_string(kOpenVPNConnectWait.count()) +
                      " s; it keeps trying");
  }

  base::Result<void> Down(const base::Context&, const std::string& name, const std::string& type) override {
    std::lock_guard lock(mu_);
    if (ownedType(name) != type) return base::fail(codedError("missing", "no " + type + " tunnel named " + name));
    return down(name, type);
  }

  base::Result<ipc::CertRef> ImportMachineCert(const base::Context&, const ipc::MachineCertRequest& req) override {
    std::lock_guard lock(mu_);
    return machineCerts().Import(req);
  }

  base::Result<void> RemoveMachineCert(const base::Context&, const std::string& thumbprint) override {
    std::lock_guard lock(mu_);
    return machineCerts().Remove(thumbprint);
  }

  // The adapters of the tunnels running now: a WireGuard tunnel's is named
  // after it; an OpenVPN tunnel runs on one of OpenVPN's adapters, and the
  // runtime does not say which, so all of them count while one of ours
  // runs (each is a tunnel whatever it carries).
  std::vector<std::string> RunningInterfaces() override {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    bool openVPN = false;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(o_.root, ec)) {
      const std::string name = base::utf8FromPath(entry.path().filename());
      const std::string type = ownedType(name);
      if (type == vpnrules::TypeWireGuard) {
        auto ours = wireGuardServiceIsOurs(name);
        auto st = o_.runtime->Query(wireGuardService(name));
        if (ours && *ours && **ours && st && (*st == ServiceState::Running || *st == ServiceState::Pending)) {
          out.push_back(name);
        }
      } else if (type == vpnrules::TypeOpenVPN && autoStartIsOurs(name)) {
        openVPN = true;
      }
    }
    if (openVPN) {
      auto st = o_.runtime->Query(std::string(OpenVPNServiceName));
      if (st && (*st == ServiceState::Running || *st == ServiceState::Pending)) {
        for (auto& a : o_.runtime->OpenVPNAdapters()) out.push_back(std::move(a));
      }
    }
    return out;
  }

  base::Result<void> StopAll(const base::Context&) override {
    std::lock_guard lock(mu_);
    std::error_code ec;
    std::optional<base::Error> first;
    for (const auto& entry : fs::directory_iterator(o_.root, ec)) {
      const std::string name = base::utf8FromPath(entry.path().filename());
      const std::string type = ownedType(name);
      if (type.empty()) continue;
      if (auto r = down(name, type); !r && !first) first = r.error();
    }
    if (first) return base::fail(*first);
    return base::ok();
  }

 private:
  fs::path folder(const std::string& name) const { return o_.root / base::pathFromUTF8(name); }

  // The list of the machine certificates this service added sits in the
  // service's own folder (made its own at start), beside the tunnels'.
  MachineCerts machineCerts() const {
    return MachineCerts(o_.certs, o_.root.parent_path() / "machine-certificates.txt", o_.logger);
  }

  // The stem names the WireGuard tunnel service.
  static std::string wireGuardConfName(const std::string& name) { return name + ".conf"; }
  fs::path wireGuardConf(const std::string& name) const { return folder(name) / wireGuardConfName(name); }
  static std::string wireGuardService(const std::string& name) { return std::string(WireGuardServicePrefix) + name; }

  fs::path autoStartFile(const std::string& name) const {
    return o_.openVPNAutoDir / base::pathFromUTF8(name + ".ovpn");
  }
  // What OpenVPNService finds in config-auto for one of our tunnels: no
  // settings of its own, only the tunnel's configuration in our folder.
  std::string autoStartText(const std::string& name) const {
    return "# Written by telvix-helper for tunnel " + name + ": its configuration is the service's own.\nconfig " +
           forwardSlashes(folder(name) / OpenVPNConfigFile) + "\n";
  }
  bool autoStartIsOurs(const std::string& name) const {
    auto text = base::readFile(autoStartFile(name));
    return text && *text == autoStartText(name);
  }

  // The type of a tunnel this service made, empty when it made none by
  // that name. Only a name that passes the tunnel-name rule names a folder.
  std::string ownedType(const std::string& name) const {
    if (!vpnrules::validTunnelName(name, vpnrules::TypeOpenVPN)) return {};
    std::string t = readSmall(folder(name) / kTypeFile);
    while (!t.empty() && t.back() == '\n') t.pop_back();
    if (t != vpnrules::TypeOpenVPN && t != vpnrules::TypeWireGuard) return {};
    if (t == vpnrules::TypeWireGuard && !vpnrules::validTunnelName(name, t)) return {};
    return t;
  }

  // Whether the WireGuard service of this name runs our configuration
  // file; none when there is no such service.
  base::Result<std::optional<bool>> wireGuardServiceIsOurs(const std::string& name) {
    auto cmd = o_.runtime->Command(wireGuardService(name));
    if (!cmd) return base::fail(cmd.error());
    if (!*cmd) return std::optional<bool>{};
    const std::string conf = base::utf8FromPath(wireGuardConf(name));
    return std::optional<bool>{base::foldCase(**cmd).find(base::foldCase(conf)) != std::string::npos};
  }

  base::Result<void> refuseForeign(const std::string& name, const std::string& type) {
    if (type == vpnrules::TypeOpenVPN) {
      if (isFile(autoStartFile(name)) && !autoStartIsOurs(name)) {
        return base::fail(codedError(
            "name_conflict", base::utf8FromPath(autoStartFile(name)) + " exists and was not made by this service"));
      }
      return base::ok();
    }
    auto ours = wireGuardServiceIsOurs(name);
    if (!ours) return base::fail(ours.error());
    if (*ours && !**ours) {
      return base::fail(codedError("name_conflict",
                                   "service " + wireGuardService(name) + " exists and was not made by this service"));
    }
    return base::ok();
  }

  base::Result<void> runtimePresent(const std::string& type) {
    if (type == vpnrules::TypeOpenVPN) {
      auto st = o_.runtime->Query(std::string(OpenVPNServiceName));
      if (!st) return base::fail(st.error());
      if (*st == ServiceState::NotInstalled) {
        return base::fail(codedError(ipc::CodeUnsupported, "OpenVPN 2.6 for Windows is not installed (no " +
                                                               std::string(OpenVPNServiceName) + " service)"));
      }
      return base::ok();
    }
    if (!isFile(o_.wireGuardExe)) {
      return base::fail(codedError(ipc::CodeUnsupported, "WireGuard for Windows is not installed (no " +
                                                             base::utf8FromPath(o_.wireGuardExe) + ")"));
    }
    return base::ok();
  }

  // Whether the tunnel is meant to run: its file is in config-auto, or its
  // WireGuard service is installed.
  // The files that make up a tunnel, as they are now; the type file last.
  std::vector<TunnelFile> folderFiles(const fs::path& dir) const {
    std::vector<TunnelFile> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      const std::string n = base::utf8FromPath(entry.path().filename());
      if (n == kTypeFile || !entry.is_regular_file(ec)) continue;
      out.push_back({n, readSmall(entry.path())});
    }
    out.push_back({std::string(kTypeFile), readSmall(dir / kTypeFile)});
    return out;
  }

  // Makes the folder hold `files` and nothing else. The type file comes
  // last: it is what makes the folder a tunnel.
  base::Result<void> writeFolder(const fs::path& dir, const std::vector<TunnelFile>& files) {
    if (auto r = SecureFolder(o_.root); !r) return r;
    if (auto r = SecureFolder(dir); !r) return r;
    // Files of an earlier form of this tunnel (a password file, the other
    // type's configuration) go: only what these files need stays.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      const std::string n = base::utf8FromPath(entry.path().filename());
      if (std::none_of(files.begin(), files.end(), [&](const auto& f) { return f.Name == n; })) {
        fs::remove(entry.path(), ec);
      }
    }
    for (const auto& f : files) {
      if (auto w = base::writeFileAtomic(dir / f.Name, f.Content, {.mode = 0600}); !w) {
        return base::fail(base::wrap("write tunnel configuration", w.error()));
      }
    }
    return base::ok();
  }

  // A change to a running tunnel that did not come up: the files it had go
  // back and it is started with them. The answer says what failed and
  // whether the tunnel runs again.
  base::Result<void> restore(const std::string& name, const std::string& type, const std::vector<TunnelFile>& kept,
                             const base::Error& failed) {
    const std::string what = "the new settings of tunnel " + name + " did not come up: " + failed.message();
    if (auto w = writeFolder(folder(name), kept); !w) {
      o_.logger.error("tunnel change failed and the previous settings could not be put back",
                      {logging::String("tunnel", name), logging::Error(failed),
                       logging::String("restore_error", w.error().message())});
      return base::fail(what + "; putting the previous settings back failed too: " + w.error().message());
    }
    if (auto r = up(name, type); !r) {
      o_.logger.error("tunnel change failed and the previous settings did not come up again",
                      {logging::String("tunnel", name), logging::Error(failed),
                       logging::String("restore_error", r.error().message())});
      return base::fail(what + "; the previous settings are back but did not come up either: " + r.error().message());
    }
    o_.logger.warn("tunnel change failed; the previous settings run again",
                   {logging::String("tunnel", name), logging::Error(failed)});
    return base::fail(what + "; the previous settings are back and the tunnel runs with them again");
  }

  bool switchedOn(const std::string& name, const std::string& type) {
    if (type == vpnrules::TypeOpenVPN) return autoStartIsOurs(name);
    auto ours = wireGuardServiceIsOurs(name);
    return ours && *ours && **ours;
  }

  base::Result<bool> isUp(const std::string& name, const std::string& type) {
    if (type == vpnrules::TypeOpenVPN) {
      if (!autoStartIsOurs(name)) return false;
      auto st = o_.runtime->Query(std::string(OpenVPNServiceName));
      if (!st) return base::fail(st.error());
      if (*st != ServiceState::Running) return false;
      // OpenVPN's own account of this tunnel: its state, and whether the
      // server's traffic still comes. A tunnel written before the service
      // followed it so: OpenVPNService running it with an OpenVPN adapter
      // up (the runtime does not say which adapter runs which tunnel).
      if (auto addr = managementAddress(name)) {
        auto m = management(name, *addr);
        m->refresh();
        return m->verdict().up;
      }
      return o_.runtime->OpenVPNAdapterUp();
    }
    auto ours = wireGuardServiceIsOurs(name);
    if (!ours) return base::fail(ours.error());
    if (!*ours || !**ours) return false;
    auto st = o_.runtime->Query(wireGuardService(name));
    if (!st) return base::fail(st.error());
    if (*st != ServiceState::Running) {
      wireGuardPaths_.erase(name);
      return false;
    }
    return wireGuardCarries(name);
  }

  // The tunnel service running says nothing about the peer: up is a peer
  // that has shaken hands and answers, as on Linux. What it received comes
  // from wg.exe, which reads the tunnel service's counters; a tunnel that
  // received nothing since the last look gets a probe.
  base::Result<bool> wireGuardCarries(const std::string& name) {
    auto out = o_.runtime->Output(o_.wgExe, {"show", name, "dump"});
    if (!out) return base::fail(out.error());
    const auto peers = parseWireGuardDump(*out);
    const WireGuardTotals totals = wireGuardTotals(peers);
    auto [it, made] = wireGuardPaths_.try_emplace(name, vpnrules::DataPathOptions{});
    const auto step = it->second.observe(o_.clock->steadyNow(), totals.rxBytes);
    if (step.probe) probe(name, peers);
    return totals.handshaken && step.alive;
  }

  void probe(const std::string& name, const std::vector<WireGuardPeer>& peers) {
    std::vector<base::IPPrefix> routed;
    for (const auto& p : peers) {
      for (const auto& a : p.allowedIPs) {
        if (auto prefix = base::parseIPPrefix(a)) routed.push_back(*prefix);
      }
    }
    const auto target = vpnrules::probeTarget(configAddresses(readSmall(wireGuardConf(name))), routed);
    if (!target) return;
    if (auto sent = o_.runtime->Probe(name, *target); !sent) {
      o_.logger.warn("tunnel probe failed", {logging::String("tunnel", name), logging::Error(sent.error())});
    }
  }

  // Brings a WireGuard tunnel towards carrying traffic: its service
  // installed or started, or (running but silent) started again, which
  // resolves the server's name anew; then a probe. True when it carries
  // traffic already.
  base::Result<bool> wireGuardReconnect(const std::string& name) {
    const std::string svc = wireGuardService(name);
    auto st = o_.runtime->Query(svc);
    if (!st) return base::fail(st.error());
    auto ours = wireGuardServiceIsOurs(name);
    if (!ours) return base::fail(ours.error());
    if (*st == ServiceState::Running && *ours && **ours) {
      // Only a tunnel followed for a while can be known to carry traffic.
      if (wireGuardPaths_.contains(name)) {
        auto carries = wireGuardCarries(name);
        if (carries && *carries) return true;
      }
      o_.logger.info("wireguard tunnel started again: no answer from the server", {logging::String("tunnel", name)});
      if (auto r = o_.runtime->Stop(svc); !r) return base::fail(r.error());
    }
    wireGuardPaths_.erase(name);
    if (auto r = up(name, std::string(vpnrules::TypeWireGuard)); !r) return base::fail(r.error());
    auto out = o_.runtime->Output(o_.wgExe, {"show", name, "dump"});
    const auto peers = out ? parseWireGuardDump(*out) : std::vector<WireGuardPeer>{};
    wireGuardBaseline_[name] = wireGuardTotals(peers).rxBytes;
    probe(name, peers);
    return false;
  }

  // Waits until the peer answers: it received something since the probe.
  base::Result<void> awaitWireGuard(const base::Context& ctx, const std::string& name) {
    const auto end = std::chrono::steady_clock::now() + kWireGuardConnectWait;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (ownedType(name) != vpnrules::TypeWireGuard) return base::fail("WireGuard tunnel " + name + " was removed");
        auto out = o_.runtime->Output(o_.wgExe, {"show", name, "dump"});
        if (out) {
          const WireGuardTotals totals = wireGuardTotals(parseWireGuardDump(*out));
          if (totals.handshaken && totals.rxBytes != wireGuardBaseline_[name]) {
            wireGuardBaseline_.erase(name);
            return base::ok();
          }
        }
      }
      if (std::chrono::steady_clock::now() >= end) break;
      if (ctx.waitFor(std::chrono::milliseconds(250))) return base::fail(*ctx.err());
    }
    return base::fail("no answer from the WireGuard server of " + name + " within " +
                      std::to_string(kWireGuardConnectWait.count()) + " s");
  }

  // Where the tunnel's openvpn listens for its management interface, from
  // the configuration this service wrote; none for one written without it.
  std::optional<ManagementAddress> managementAddress(const std::string& name) const {
    const std::string conf = readSmall(folder(name) / OpenVPNConfigFile);
    constexpr std::string_view kLine = "\nmanagement 127.0.0.1 ";
    const std::size_t at = conf.find(kLine);
    if (at == std::string::npos) return std::nullopt;
    const unsigned long port = std::strtoul(conf.c_str() + at + kLine.size(), nullptr, 10);
    std::string password = readSmall(folder(name) / OpenVPNManagementPasswordFile);
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
    if (port == 0 || port > 65535 || password.empty()) return std::nullopt;
    return ManagementAddress{.port = static_cast<std::uint16_t>(port), .password = std::move(password)};
  }

  std::shared_ptr<OpenVPNManagement> management(const std::string& name, const ManagementAddress& addr) {
    auto& m = openvpn_[name];
    if (!m || m->ended()) {
      m = std::make_shared<OpenVPNManagement>(addr, o_.dialManagement ? o_.dialManagement : DialManagement, o_.clock);
      // Its first answer is a moment away; a verdict before it would call a
      // connected tunnel down.
      m->waitState(std::chrono::seconds(2));
    }
    return m;
  }

  // OpenVPNService reads config-auto when it starts: a change takes a
  // restart, which also restarts the other tunnels it runs.
  base::Result<void> restartOpenVPNService() {
    const std::string svc(OpenVPNServiceName);
    if (auto r = o_.runtime->Stop(svc); !r) return r;
    if (auto r = o_.runtime->Start(svc); !r) return r;
    auto st = o_.runtime->Query(svc);
    if (!st) return base::fail(st.error());
    if (*st == ServiceState::Stopped || *st == ServiceState::NotInstalled) {
      return base::fail(svc + " stopped right after it started");
    }
    return base::ok();
  }

  bool otherAutoStartFiles() const {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(o_.openVPNAutoDir, ec)) {
      // In any letter case: stopping the service with a profile of the
      // user's still there would take that tunnel down too.
      if (base::equalFold(base::utf8FromPath(entry.path().extension()), vpnrules::OpenVPNProfileExtension) &&
          entry.is_regular_file(ec)) {
        return true;
      }
    }
    return false;
  }

  base::Result<void> up(const std::string& name, const std::string& type) {
    if (type == vpnrules::TypeOpenVPN) {
      if (auto r = refuseForeign(name, type); !r) return r;
      const fs::path file = autoStartFile(name);
      const bool fresh = !autoStartIsOurs(name);
      if (fresh) {
        std::error_code ec;
        fs::create_directories(o_.openVPNAutoDir, ec);
        if (auto w = base::writeFileAtomic(file, autoStartText(name), {.mode = 0644}); !w) {
          return base::fail(base::wrap("write OpenVPN start file", w.error()));
        }
        if (auto r = ProtectPath(file, AutoStartFileSDDL()); !r) {
          fs::remove(file, ec);
          return r;
        }
        // OpenVPNService reads config-auto as it starts.
        if (auto r = restartOpenVPNService(); !r) return r;
        openvpn_.erase(name);
        o_.logger.info("openvpn tunnel started", {logging::String("tunnel", name)});
        return base::ok();
      }
      // Running or connecting already: OpenVPN retries on its own, and a
      // restart of the service would cut those retries and every other
      // profile it runs.
      auto st = o_.runtime->Query(std::string(OpenVPNServiceName));
      if (!st) return base::fail(st.error());
      if (*st == ServiceState::Running || *st == ServiceState::Pending) return base::ok();
      if (auto r = o_.runtime->Start(std::string(OpenVPNServiceName)); !r) return r;
      openvpn_.erase(name);
      o_.logger.info("openvpn tunnel started", {logging::String("tunnel", name)});
      return base::ok();
    }
    auto ours = wireGuardServiceIsOurs(name);
    if (!ours) return base::fail(ours.error());
    const std::string svc = wireGuardService(name);
    if (*ours) {
      if (!**ours) {
        return base::fail(codedError("name_conflict", "service " + svc + " exists and was not made by this service"));
      }
      auto st = o_.runtime->Query(svc);
      if (!st) return base::fail(st.error());
      if (*st != ServiceState::Running) {
        if (auto r = o_.runtime->Start(svc); !r) return r;
      }
    } else if (auto r =
                   o_.runtime->Run(o_.wireGuardExe, {"/installtunnelservice", base::utf8FromPath(wireGuardConf(name))});
               !r) {
      return base::fail(base::wrap("install WireGuard tunnel service", r.error()));
    }
    auto st = o_.runtime->Query(svc);
    if (!st) return base::fail(st.error());
    if (*st != ServiceState::Running && *st != ServiceState::Pending) {
      return base::fail(svc + " is not running after its start");
    }
    o_.logger.info("wireguard tunnel started", {logging::String("tunnel", name)});
    return base::ok();
  }

  base::Result<void> down(const std::string& name, const std::string& type) {
    wireGuardPaths_.erase(name);
    openvpn_.erase(name);
    if (type == vpnrules::TypeOpenVPN) {
      const fs::path file = autoStartFile(name);
      if (!isFile(file)) return base::ok();
      if (!autoStartIsOurs(name)) {
        return base::fail(codedError("name_conflict",
                                     base::utf8FromPath(file) + " was changed by someone else and is left as it is"));
      }
      std::error_code ec;
      if (!fs::remove(file, ec) || ec) {
        return base::fail(base::Error("remove OpenVPN start file: " + (ec ? ec.message() : "already gone")));
      }
      auto st = o_.runtime->Query(std::string(OpenVPNServiceName));
      if (!st) return base::fail(st.error());
      if (*st == ServiceState::Running || *st == ServiceState::Pending) {
        if (otherAutoStartFiles()) {
          if (auto r = restartOpenVPNService(); !r) return r;
        } else if (auto r = o_.runtime->Stop(std::string(OpenVPNServiceName)); !r) {
          return r;
        }
      }
      o_.logger.info("openvpn tunnel stopped", {logging::String("tunnel", name)});
      return base::ok();
    }
    auto ours = wireGuardServiceIsOurs(name);
    if (!ours) return base::fail(ours.error());
    if (!*ours) return base::ok();
    if (!**ours) {
      return base::fail(codedError(
          "name_conflict", "service " + wireGuardService(name) + " was not made by this service and is left as it is"));
    }
    if (auto r = o_.runtime->Run(o_.wireGuardExe, {"/uninstalltunnelservice", name}); !r) {
      return base::fail(base::wrap("uninstall WireGuard tunnel service", r.error()));
    }
    o_.logger.info("wireguard tunnel stopped", {logging::String("tunnel", name)});
    return base::ok();
  }

  std::mutex mu_;
  WindowsTunnelOptions o_;
  // Per tunnel: what its WireGuard peer sent so far, and the connection to
  // its openvpn's management interface.
  std::map<std::string, vpnrules::DataPath> wireGuardPaths_;
  std::map<std::string, std::uint64_t> wireGuardBaseline_;
  std::map<std::string, std::shared_ptr<OpenVPNManagement>> openvpn_;
};

}  // namespace

std::string AutoStartFileSDDL() {
  return "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;BU)";
}

WindowsTunnelOptions DefaultWindowsTunnelOptions() {
  std::string data = base::getEnv("ProgramData");
  if (data.empty()) data = R"(C:\ProgramData)";
  std::string programs = base::getEnv("ProgramFiles");
  if (programs.empty()) programs = R"(C:\Program Files)";
  WindowsTunnelOptions o;
  o.root = base::pathFromUTF8(data) / "Telvix" / "Helper" / "tunnels";
  // The folder the status check looks in first (the OpenVPN service's).
  o.openVPNAutoDir = base::pathFromUTF8(programs) / base::pathFromUTF8(vpnrules::OpenVPNInstallFolder) /
                     base::pathFromUTF8(vpnrules::OpenVPNAutoStartFolder);
  o.wireGuardExe = base::pathFromUTF8(programs) / "WireGuard" / "wireguard.exe";
  o.wgExe = base::pathFromUTF8(programs) / "WireGuard" / "wg.exe";
  o.runtime = NewTunnelRuntime();
  return o;
}

std::shared_ptr<TunnelOps> NewWindowsTunnels(WindowsTunnelOptions opts) {
  return std::make_shared<WindowsTunnels>(std::move(opts));
}

}  // namespace helperd::win

namespace helperd {

std::shared_ptr<TunnelOps> NewPlatformTunnels(const TunnelOptions& opts) {
  auto o = win::DefaultWindowsTunnelOptions();
  if (!opts.root.empty()) o.root = base::pathFromUTF8(opts.root);
  o.logger = opts.logger;
  return win::NewWindowsTunnels(std::move(o));
}

}  // namespace helperd
