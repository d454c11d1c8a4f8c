#include <fcntl.h>
#include <net/if.h>
#include <nftables/libnftables.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "base/fs.h"
#include "base/netaddr.h"
#include "base/process.h"
#include "base/text.h"
#include "certstore/folder_stores.h"
#include "helperd/machine_certs.h"
#include "helperd/openvpn_management.h"
#include "helperd/tunnels.h"
#include "helperd/tunnels_config.h"
#include "helperd/wireguard_state.h"
#include "vpnrules/datapath.h"
#include "vpnrules/kinds.h"
#include "vpnrules/tunnel_name.h"
#include "vpnrules/tunnel_probe.h"

extern char** environ;

namespace helperd {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTypeFile = "type";
constexpr std::string_view kEndpointsFile = "endpoints";
constexpr std::string_view kPidFile = "pid";
// Which resolver holds the tunnel's DNS servers while it runs
// ("resolvectl" or "resolvconf"), so that they go when it goes, also after
// a restart of the service.
constexpr std::string_view kResolverFile = "resolver";
constexpr std::string_view kLogFile = "tunnel.log";
// A WireGuard tunnel's addresses, MTU and routes, which the service sets on
// the interface itself.
constexpr std::string_view kInterfaceFile = "interface";

// How long a request to bring a tunnel up waits for it to carry traffic:
// OpenVPN's handshake with a server that answers takes seconds (its retries
// after a silence grow to about 15 s), WireGuard's a round trip (retried
// every 5 s). Both stay below the client's 90 s limit for a connect.
constexpr auto kOpenVPNConnectWait = std::chrono::seconds(60);
constexpr auto kWireGuardConnectWait = std::chrono::seconds(15);

std::string interfaceText(const WireGuardPlan& plan) {
  std::string out = "mtu " + std::to_string(plan.MTU) + "\n";
  for (const auto& a : plan.Addresses) out += "address " + a + "\n";
  for (const auto& r : plan.Routes) out += "route " + r + "\n";
  for (const auto& d : plan.DNS) out += "dns " + d + "\n";
  return out;
}

base::Error sysError(const std::string& what) {
  return base::Error(what + ": " + std::strerror(errno));
}

std::string readSmall(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The interface's flags, asked over a socket: a socket belongs to the
// network namespace this service runs in, while /sys may show another.
std::optional<unsigned> interfaceFlags(const std::string& ifname) {
  if (ifname.empty() || ifname.size() >= IFNAMSIZ) return std::nullopt;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  ifreq req{};
  std::memcpy(req.ifr_name, ifname.data(), ifname.size());
  const int rc = ::ioctl(fd, SIOCGIFFLAGS, &req);
  ::close(fd);
  if (rc != 0) return std::nullopt;
  return static_cast<unsigned>(static_cast<unsigned short>(req.ifr_flags));
}

bool interfaceExists(const std::string& ifname) {
  return interfaceFlags(ifname).has_value();
}

bool interfaceUp(const std::string& ifname) {
  auto f = interfaceFlags(ifname);
  return f && (*f & IFF_UP) != 0;
}

// Whether `pid` is a live (not zombie) process whose argument list holds
// `marker`: a pid file outlives its process, and the number may have been
// given to another.
bool processRuns(pid_t pid, std::string_view marker) {
  if (pid <= 0) return false;
  ::waitpid(pid, nullptr, WNOHANG);  // reaps it when it is our own child
  const std::string stat = readSmall("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (stat.empty() || close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') return false;
  std::string cmdline = readSmall("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& c : cmdline) {
    if (c == '\0') c = ' ';
  }
  return cmdline.find(marker) != std::string::npos;
}

// Starts `args` in the background with no input, its output appended to
// `log`, and no descriptor of this service but those three.
base::Result<pid_t> spawnSupervised(const std::vector<std::string>& args, const fs::path& log,
                                    const std::vector<std::string>& extraEnv) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group: a signal meant for the service does not stop it.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t dflt;
  sigemptyset(&dflt);
  sigaddset(&dflt, SIGPIPE);
  sigaddset(&dflt, SIGTERM);
  sigaddset(&dflt, SIGINT);
  posix_spawnattr_setsigdefault(&attr, &dflt);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const auto& e : extraEnv) env.push_back(e);
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    errno = rc;
    return base::fail(sysError("start " + args[0]));
  }
  return pid;
}

void stopProcess(pid_t pid, std::string_view marker) {
  if (!processRuns(pid, marker)) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (!processRuns(pid, marker)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(pid, SIGKILL);
  for (int i = 0; i < 20 && processRuns(pid, marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// A routing table and firewall mark of this tunnel's own, for a default
// route through it the way wg-quick makes one.
std::uint32_t policyTable(const std::string& ifname) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : ifname) {
    h ^= c;
    h *= 16777619u;
  }
  return 52000u + h % 10000u;
}

// Runs one nftables batch; fails with what nftables said.
base::Result<void> nftRun(const std::string& batch) {
  nft_ctx* ctx = nft_ctx_new(NFT_CTX_DEFAULT);
  if (!ctx) return base::fail("nftables: no context");
  (void)nft_ctx_buffer_output(ctx);
  (void)nft_ctx_buffer_error(ctx);
  const int rc = nft_run_cmd_from_buffer(ctx, batch.c_str());
  const char* err = nft_ctx_get_error_buffer(ctx);
  std::string text = err ? err : "";
  nft_ctx_free(ctx);
  if (rc == 0) return base::ok();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return base::fail("nftables: " + (text.empty() ? std::string("failed") : text));
}

// The nftables table of a full tunnel's marks (one per family), named
// after its interface; the lock's table is another.
std::string markTable(const std::string& ifname) {
  return "telvix-wg-" + ifname;
}

class LinuxTunnels final : public TunnelOps {
 public:
  explicit LinuxTunnels(const TunnelOptions& o)
      : root_(o.root.empty() ? "/var/lib/telvix/tunnels" : o.root),
        certRoot_(o.certDir.empty() ? certstore::DefaultMachineCertDir : o.certDir),
        log_(o.logger),
        run_(base::execRunner()) {}

  base::Result<std::string> Status(const base::Context&, const std::string& name, const std::string& type) override {
    std::lock_guard lock(mu_);
    if (name.empty()) return std::string(anyUp() ? "up" : "down");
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

  base::Result<void> Apply(const base::Context& ctx, const ipc::TunnelSpec& spec) override {
    std::lock_guard lock(mu_);
    const fs::path dir = folder(spec.Name);
    std::vector<TunnelFile> files;
    if (spec.Type == vpnrules::TypeOpenVPN) {
      auto f = OpenVPNFiles(spec, dir.string());
      if (!f)
        return base::fail(codedError("invalid_tunnel", base::wrap("invalid tunnel settings", f.error()).message()));
      files = std::move(*f);
    } else {
      auto plan = WireGuardFiles(spec);
      if (!plan) {
        return base::fail(codedError("invalid_tunnel", base::wrap("invalid tunnel settings", plan.error()).message()));
      }
      files = std::move(plan->Files);
      files.push_back({std::string(kInterfaceFile), interfaceText(*plan)});
    }
    const std::string ifname = vpnrules::tunnelInterface(spec.Name);
    const std::string previous = ownedType(spec.Name);
    if (previous.empty() && interfaceExists(ifname)) {
      return base::fail(
          codedError("name_conflict", "interface " + ifname + " exists and was not made by this service"));
    }
    const bool wasUp = !previous.empty() && running(spec.Name, previous);
    // The files of a running tunnel are kept until the new ones are up: a
    // change that does not come up puts them back, and the tunnel the user
    // had runs again.
    const std::vector<TunnelFile> kept = wasUp ? folderFiles(dir) : std::vector<TunnelFile>{};
    if (!previous.empty()) {
      if (auto r = down(ctx, spec.Name, previous); !r) return r;
    }
    files.push_back({std::string(kEndpointsFile), EndpointsText(spec)});
    files.push_back({std::string(kTypeFile), spec.Type + "\n"});
    auto changed = writeFolder(dir, files);
    if (changed) {
      log_.info("tunnel configuration written",
                {logging::String("tunnel", spec.Name), logging::String("type", spec.Type)});
      if (!wasUp) return base::ok();
      changed = up(ctx, spec.Name, spec.Type);
      if (changed) return base::ok();
      (void)down(ctx, spec.Name, spec.Type);
    } else if (!wasUp) {
      return changed;
    }
    return restore(ctx, spec.Name, previous, kept, changed.error());
  }

  base::Result<void> Remove(const base::Context& ctx, const std::string& name, const std::string& type) override {
    std::lock_guard lock(mu_);
    const std::string owned = ownedType(name);
    // Nothing of ours by that name and type: nothing to do, and whatever
    // else carries the name is left alone.
    if (owned != type) return base::ok();
    if (auto r = down(ctx, name, owned); !r) return r;
    std::error_code ec;
    fs::remove_all(folder(name), ec);
    if (ec) return base::fail(base::Error("remove tunnel folder: " + ec.message()));
    log_.info("tunnel removed", {logging::String("tunnel", name)});
    return base::ok();
  }

  // Up means carrying traffic: the request returns once the tunnel is,
  // or fails when it is not within its wait. The wait holds no lock, so
  // status requests are answered meanwhile.
  base::Result<void> Up(const base::Context& ctx, const std::string& name, const std::string& type) override {
    std::shared_ptr<OpenVPNManagement> management;
    {
      std::lock_guard lock(mu_);
      if (ownedType(name) != type) return base::fail(codedError("missing", "no " + type + " tunnel named " + name));
      if (type == vpnrules::TypeWireGuard) {
        auto started = wireGuardReconnect(ctx, name);
        if (!started) return base::fail(started.error());
        if (*started) return base::ok();
      } else {
        if (auto r = up(ctx, name, type); !r) return r;
        // A tunnel made by a service that did not yet follow OpenVPN
        // through its management interface is up once openvpn runs.
        if (!hasManagement(name)) return base::ok();
        management = this->management(name);
        const auto v = management->verdict();
        if (v.up) {
          handPushedDNS(ctx, name, *management);
          return base::ok();
        }
        if (v.state == "CONNECTED") {
          // Connected by OpenVPN's account, silent by the server's: start
          // over now instead of at the server's ping-restart.
          log_.info("openvpn restarted: nothing from the server",
                    {logging::String("tunnel", name), logging::Duration("silent_for", v.silentFor)});
          (void)management->command("signal SIGUSR1");
        }
      }
    }
    if (type == vpnrules::TypeWireGuard) return awaitWireGuard(ctx, name);
    if (management->waitUp(kOpenVPNConnectWait, [&] { return ctx.done(); })) {
      std::lock_guard lock(mu_);
      if (ownedType(name) == type) handPushedDNS(ctx, name, *management);
      return base::ok();
    }
    if (management->ended())
      return base::fail("openvpn stopped before it connected (see " + (folder(name) / kLogFile).string() + ")");
    return base::fail("openvpn did not connect within " + std::to_string(kOpenVPNConnectWait.count()) +
                      " s; it keeps trying");
  }

  base::Result<void> Down(const base::Context& ctx, const std::string& name, const std::string& type) override {
    std::lock_guard lock(mu_);
    if (ownedType(name) != type) return base::fail(codedError("missing", "no " + type + " tunnel named " + name));
    return down(ctx, name, type);
  }

  base::Result<ipc::CertRef> ImportMachineCert(const base::Context&, const ipc::MachineCertRequest& req) override {
    std::lock_guard lock(mu_);
    return machineCerts().Import(req);
  }

  base::Result<void> RemoveMachineCert(const base::Context&, const std::string& thumbprint) override {
    std::lock_guard lock(mu_);
    return machineCerts().Remove(thumbprint);
  }

  std::vector<std::string> Interfaces() override {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root_, ec)) {
      const std::string name = entry.path().filename().string();
      if (!ownedType(name).empty()) out.push_back(vpnrules::tunnelInterface(name));
    }
    return out;
  }

  std::vector<std::string> RunningInterfaces() override {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root_, ec)) {
      const std::string name = entry.path().filename().string();
      const std::string type = ownedType(name);
      if (type.empty()) continue;
      const std::string ifname = vpnrules::tunnelInterface(name);
      const bool runs =
          type == vpnrules::TypeOpenVPN ? processRuns(pidOf(name), marker(name)) : interfaceExists(ifname);
      if (runs) out.push_back(ifname);
    }
    return out;
  }

  base::Result<void> StopAll(const base::Context& ctx) override {
    std::lock_guard lock(mu_);
    std::error_code ec;
    std::optional<base::Error> first;
    for (const auto& entry : fs::directory_iterator(root_, ec)) {
      const std::string name = entry.path().filename().string();
      const std::string type = ownedType(name);
      if (type.empty()) continue;
      if (auto r = down(ctx, name, type); !r && !first) first = r.error();
    }
    if (first) return base::fail(*first);
    return base::ok();
  }

 private:
  fs::path folder(const std::string& name) const { return root_ / name; }

  // The type of a tunnel this service made, empty when it made none by
  // that name. Only a name that passes the tunnel-name rule names a folder.
  std::string ownedType(const std::string& name) const {
    if (!vpnrules::validTunnelName(name, vpnrules::TypeOpenVPN)) return {};
    std::string t = readSmall(folder(name) / kTypeFile);
    while (!t.empty() && t.back() == '\n') t.pop_back();
    if (t != vpnrules::TypeOpenVPN && t != vpnrules::TypeWireGuard) return {};
    return t;
  }

  // The management interface of the tunnel's openvpn, followed from when
  // it is first needed until openvpn stops.
  std::shared_ptr<OpenVPNManagement> management(const std::string& name) {
    auto& m = openvpn_[name];
    if (!m || m->ended()) {
      m = std::make_shared<OpenVPNManagement>(
          ManagementAddress{.unixPath = (folder(name) / OpenVPNManagementSocket).string()});
      // Its first answer is a moment away; a verdict before it would call a
      // connected tunnel down.
      m->waitState(std::chrono::seconds(2));
    }
    return m;
  }

  bool hasManagement(const std::string& name) const {
    return readSmall(folder(name) / OpenVPNConfigFile).find("\nmanagement ") != std::string::npos;
  }

  pid_t pidOf(const std::string& name) const {
    return static_cast<pid_t>(std::atoi(readSmall(folder(name) / kPidFile).c_str()));
  }

  std::string marker(const std::string& name) const { return (folder(name) / OpenVPNConfigFile).string(); }

  base::Result<bool> isUp(const std::string& name, const std::string& type) {
    const std::string ifname = vpnrules::tunnelInterface(name);
    if (type == vpnrules::TypeOpenVPN) {
      if (!processRuns(pidOf(name), marker(name))) return false;
      if (!hasManagement(name)) return interfaceUp(ifname);
      // OpenVPN's own account: its state, and whether the server's traffic
      // (its pings at least) still comes.
      auto m = management(name);
      m->refresh();
      return m->verdict().up;
    }
    return wireGuardCarries(name);
  }

  // WireGuard has no connection: an interface that is up says nothing
  // about the peer, and a session expires when idle. Up is a peer that has
  // shaken hands and answers: whatever it sends counts, and a tunnel that
  // received nothing since the last look gets a probe, which a live peer
  // answers (a new handshake when the session expired, else its keep-alive).
  base::Result<bool> wireGuardCarries(const std::string& name) {
    const std::string ifname = vpnrules::tunnelInterface(name);
    if (!interfaceUp(ifname)) {
      wireGuardPaths_.erase(name);
      return false;
    }
    auto peers = wireGuardPeers(ifname);
    if (!peers) return base::fail(peers.error());
    const WireGuardTotals totals = wireGuardTotals(*peers);
    auto [it, made] = wireGuardPaths_.try_emplace(name, vpnrules::DataPathOptions{});
    const auto step = it->second.observe(std::chrono::steady_clock::now(), totals.rxBytes);
    if (step.probe) {
      if (auto sent = vpnrules::probeTunnel(ifname); !sent) {
        log_.warn("tunnel probe failed", {logging::String("tunnel", name), logging::Error(sent.error())});
      }
    }
    return totals.handshaken && step.alive;
  }

  // Asked of WireGuard itself (netlink or wireguard-go's socket); the
  // command line holds the interface name only, and its answer public keys,
  // endpoints, times and byte counts.
  base::Result<std::vector<WireGuardPeer>> wireGuardPeers(const std::string& ifname) const {
    const auto out =
        run_(base::Context::background().withTimeout(std::chrono::seconds(5)), "wg", {"show", ifname, "dump"});
    if (out.error) return base::fail(base::wrap("wg show " + ifname, *out.error));
    return parseWireGuardDump(out.output);
  }

  // Brings a WireGuard tunnel towards carrying traffic: made when it is
  // not there, else its server's name resolved again (a server that moved
  // is found where it is now) and a probe sent, which starts a handshake.
  // True when it carries traffic already.
  base::Result<bool> wireGuardReconnect(const base::Context& ctx, const std::string& name) {
    const std::string ifname = vpnrules::tunnelInterface(name);
    if (!interfaceUp(ifname)) {
      wireGuardPaths_.erase(name);
      if (auto r = wireGuardUp(ctx, name); !r) return base::fail(r.error());
    } else {
      // Only a tunnel followed for a while can be known to carry traffic
      // already; a first look knows nothing yet.
      if (wireGuardPaths_.contains(name)) {
        auto up = wireGuardCarries(name);
        if (up && *up) return true;
      }
      const auto peer = wireGuardPeerEndpoint(readSmall(folder(name) / WireGuardConfigFile));
      if (!peer.publicKey.empty() && !peer.endpoint.empty()) {
        if (auto r = cmd(ctx, "wg", {"set", ifname, "peer", peer.publicKey, "endpoint", peer.endpoint}); !r) {
          log_.warn("could not resolve the WireGuard server again",
                    {logging::String("tunnel", name), logging::Error(r.error())});
        }
      }
      // What the tunnel received so far stays known: it counts as down
      // until its peer answers, whoever asks meanwhile.
    }
    auto peers = wireGuardPeers(ifname);
    if (!peers) return base::fail(peers.error());
    wireGuardBaseline_[name] = wireGuardTotals(*peers).rxBytes;
    if (auto sent = vpnrules::probeTunnel(ifname); !sent) return base::fail(sent.error());
    return false;
  }

  // Waits until the peer answers: it received something since the probe.
  base::Result<void> awaitWireGuard(const base::Context& ctx, const std::string& name) {
    const auto end = std::chrono::steady_clock::now() + kWireGuardConnectWait;
    const std::string ifname = vpnrules::tunnelInterface(name);
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (ownedType(name) != vpnrules::TypeWireGuard || !interfaceUp(ifname)) {
          return base::fail("WireGuard tunnel " + name + " was taken down");
        }
        auto peers = wireGuardPeers(ifname);
        if (!peers) return base::fail(peers.error());
        const WireGuardTotals totals = wireGuardTotals(*peers);
        if (totals.handshaken && totals.rxBytes != wireGuardBaseline_[name]) {
          wireGuardBaseline_.erase(name);
          log_.info("wireguard tunnel answers", {logging::String("tunnel", name)});
          return base::ok();
        }
      }
      if (std::chrono::steady_clock::now() >= end) break;
      if (ctx.waitFor(std::chrono::milliseconds(250))) return base::fail(*ctx.err());
    }
    const auto peer = wireGuardPeerEndpoint(readSmall(folder(name) / WireGuardConfigFile));
    return base::fail("no answer from the WireGuard server" + (peer.endpoint.empty() ? "" : " " + peer.endpoint) +
                      " within " + std::to_string(kWireGuardConnectWait.count()) + " s");
  }

  // Whether the tunnel runs, up or still connecting: an openvpn process,
  // a WireGuard interface that is up whatever its handshake.
  bool running(const std::string& name, const std::string& type) const {
    if (type == vpnrules::TypeOpenVPN) return processRuns(pidOf(name), marker(name));
    return interfaceUp(vpnrules::tunnelInterface(name));
  }

  bool anyUp() {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root_, ec)) {
      const std::string name = entry.path().filename().string();
      const std::string type = ownedType(name);
      if (type.empty()) continue;
      if (auto up = isUp(name, type); up && *up) return true;
    }
    return false;
  }

  // The files that make up a tunnel (its log and its process's number
  // aside), as they are now.
  std::vector<TunnelFile> folderFiles(const fs::path& dir) const {
    std::vector<TunnelFile> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      const std::string n = entry.path().filename().string();
      if (n == kLogFile || n == kPidFile || n == kResolverFile || n == kTypeFile || !entry.is_regular_file(ec)) {
        continue;
      }
      out.push_back({n, readSmall(entry.path())});
    }
    out.push_back({std::string(kTypeFile), readSmall(dir / kTypeFile)});
    return out;
  }

  // Makes the folder hold `files` and nothing else but the log. The type
  // file comes last: it is what makes the folder a tunnel.
  base::Result<void> writeFolder(const fs::path& dir, const std::vector<TunnelFile>& files) {
    if (auto r = makeFolder(dir); !r) return r;
    // Files of an earlier form of this tunnel (a password file, the other
    // type's configuration) go: only what these files need stays.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      const std::string n = entry.path().filename().string();
      const bool keep =
          n == kLogFile || std::any_of(files.begin(), files.end(), [&](const auto& f) { return f.Name == n; });
      if (!keep) fs::remove(entry.path(), ec);
    }
    for (const auto& f : files) {
      if (auto w = base::writeFileAtomic(dir / f.Name, f.Content, {.mode = 0600}); !w) {
        return base::fail(base::wrap("write tunnel configuration", w.error()));
      }
    }
    return base::ok();
  }

  // A change to a running tunnel that did not come up: the files it had go
  // back and it is brought up with them. The answer says what failed and
  // whether the tunnel runs again.
  base::Result<void> restore(const base::Context& ctx, const std::string& name, const std::string& type,
                             const std::vector<TunnelFile>& kept, const base::Error& failed) {
    const std::string what = "the new settings of tunnel " + name + " did not come up: " + failed.message();
    if (auto w = writeFolder(folder(name), kept); !w) {
      log_.error("tunnel change failed and the previous settings could not be put back",
                 {logging::String("tunnel", name), logging::Error(failed),
                  logging::String("restore_error", w.error().message())});
      return base::fail(what + "; putting the previous settings back failed too: " + w.error().message());
    }
    if (auto r = up(ctx, name, type); !r) {
      log_.error("tunnel change failed and the previous settings did not come up again",
                 {logging::String("tunnel", name), logging::Error(failed),
                  logging::String("restore_error", r.error().message())});
      return base::fail(what + "; the previous settings are back but did not come up either: " + r.error().message());
    }
    log_.warn("tunnel change failed; the previous settings run again",
              {logging::String("tunnel", name), logging::Error(failed)});
    return base::fail(what + "; the previous settings are back and the tunnel runs with them again");
  }

  base::Result<void> makeFolder(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(root_, ec);
    if (ec) return base::fail(base::Error("create tunnel folder: " + ec.message()));
    ::chmod(root_.c_str(), 0700);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::fail(sysError("create tunnel folder"));
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return base::fail("tunnel folder is not a folder");
    if (::chmod(dir.c_str(), 0700) != 0) return base::fail(sysError("protect tunnel folder"));
    return base::ok();
  }

  base::Result<void> cmd(const base::Context& ctx, const std::string& program, const std::vector<std::string>& args) {
    auto out = run_(ctx, program, args);
    if (out.error) {
      std::string text = out.output;
      while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
      return base::fail(base::Error(program + " " + (args.empty() ? "" : args[0]) + ": " + out.error->message() +
                                    (text.empty() ? "" : ": " + text)));
    }
    return base::ok();
  }

  // Starts the tunnel unless it runs; a running one is left to connect.
  base::Result<void> up(const base::Context& ctx, const std::string& name, const std::string& type) {
    const fs::path dir = folder(name);
    if (type == vpnrules::TypeOpenVPN) {
      // A running openvpn whose tunnel is not up is connecting: it retries
      // on its own (ping-restart, connect-retry). Starting it over on every
      // request would throw away each handshake half-way, so a client that
      // asks again and again while the server is slow would never connect.
      if (processRuns(pidOf(name), marker(name))) return base::ok();
      auto pid = spawnSupervised({"openvpn", "--cd", dir.string(), "--config", marker(name)}, dir / kLogFile, {});
      if (!pid) return base::fail(pid.error());
      if (auto w = base::writeFileAtomic(dir / kPidFile, std::to_string(*pid) + "\n", {.mode = 0600}); !w) {
        stopProcess(*pid, marker(name));
        return base::fail(base::wrap("record tunnel process", w.error()));
      }
      log_.info("openvpn started", {logging::String("tunnel", name), logging::Int("pid", *pid)});
      openvpn_.erase(name);
      return base::ok();
    }
    // An interface that is up without a fresh handshake is connecting:
    // WireGuard starts a handshake on the next packet (the persistent
    // keep-alive sends one every few seconds) and retries it every 5 s on
    // its own. Making the interface anew would drop its addresses and routes
    // and gain nothing.
    if (interfaceUp(vpnrules::tunnelInterface(name))) return base::ok();
    return wireGuardUp(ctx, name);
  }

  // Makes the interface and configures it.
  base::Result<void> wireGuardUp(const base::Context& ctx, const std::string& name) {
    const fs::path dir = folder(name);
    const std::string ifname = vpnrules::tunnelInterface(name);
    auto spec = readPlan(name);
    if (!spec) return base::fail(spec.error());
    if (!interfaceExists(ifname)) {
      if (!cmd(ctx, "ip", {"link", "add", "dev", ifname, "type", "wireguard"})) {
        // No kernel module: the userspace implementation, kept in the
        // foreground so that its process is ours to watch and stop.
        auto pid = spawnSupervised({"wireguard-go", ifname}, dir / kLogFile, {"WG_PROCESS_FOREGROUND=1"});
        if (!pid) return base::fail(pid.error());
        (void)base::writeFileAtomic(dir / kPidFile, std::to_string(*pid) + "\n", {.mode = 0600});
        for (int i = 0; i < 50 && !interfaceExists(ifname); ++i) {
          if (ctx.waitFor(std::chrono::milliseconds(100))) break;
        }
        if (!interfaceExists(ifname)) return base::fail("wireguard-go did not create interface " + ifname);
      }
    }
    auto fail = [&](base::Error e) -> base::Result<void> {
      (void)wireGuardDown(ctx, name);
      return base::fail(std::move(e));
    };
    if (auto r = cmd(ctx, "wg", {"setconf", ifname, (dir / WireGuardConfigFile).string()}); !r) return fail(r.error());
    for (const auto& a : spec->Addresses) {
      if (auto r = cmd(ctx, "ip", {"address", "add", a, "dev", ifname}); !r) return fail(r.error());
    }
    if (auto r = cmd(ctx, "ip", {"link", "set", "mtu", std::to_string(spec->MTU), "up", "dev", ifname}); !r) {
      return fail(r.error());
    }
    const std::string table = std::to_string(policyTable(ifname));
    bool fwmarkSet = false;
    for (const auto& route : spec->Routes) {
      const std::string family = route.find(':') != std::string::npos ? "-6" : "-4";
      if (route.ends_with("/0")) {
        // A default route through the tunnel: everything but the tunnel's
        // own (marked) packets uses a table of its own, while the main
        // table still serves its more specific routes.
        if (!fwmarkSet) {
          if (auto r = cmd(ctx, "wg", {"set", ifname, "fwmark", table}); !r) return fail(r.error());
          fwmarkSet = true;
        }
        if (auto r = cmd(ctx, "ip", {family, "route", "add", route, "dev", ifname, "table", table}); !r) {
          return fail(r.error());
        }
        if (auto r = cmd(ctx, "ip", {family, "rule", "add", "not", "fwmark", table, "table", table}); !r) {
          return fail(r.error());
        }
        if (auto r = cmd(ctx, "ip", {family, "rule", "add", "table", "main", "suppress_prefixlength", "0"}); !r) {
          return fail(r.error());
        }
        if (auto r = keepAnswersOffTheTunnel(family == "-4" ? "ip" : "ip6", ifname, table); !r) {
          return fail(r.error());
        }
      } else if (auto r = cmd(ctx, "ip", {family, "route", "replace", route, "dev", ifname}); !r) {
        return fail(r.error());
      }
    }
    setDNS(ctx, name, ifname, spec->DNS);
    log_.info("wireguard tunnel up", {logging::String("tunnel", name), logging::String("interface", ifname)});
    return base::ok();
  }

  // Hands the tunnel's DNS servers (and search domains, the entries that
  // are no address) to the system's resolver for its interface, for every
  // query: systemd-resolved where it runs, else resolvconf. Where neither
  // takes them, the tunnel still comes up and the system keeps asking its
  // own servers; the log says so.
  void setDNS(const base::Context& ctx, const std::string& name, const std::string& ifname,
              const std::vector<std::string>& entries) {
    if (entries.empty()) return;
    std::vector<std::string> servers, domains;
    for (const auto& e : entries) {
      if (base::parseIPAddr(e)) {
        servers.push_back(e);
      } else if (plainDomainName(e)) {
        domains.push_back(e);
      } else {
        log_.warn("tunnel DNS entry left out: neither an address nor a domain name", {logging::String("tunnel", name)});
      }
    }
    if (servers.empty()) {
      log_.warn("tunnel DNS not set: it names no server", {logging::String("tunnel", name)});
      return;
    }
    std::vector<std::string> dnsArgs{"dns", ifname};
    dnsArgs.insert(dnsArgs.end(), servers.begin(), servers.end());
    // "~." routes every name to this interface's servers, not only the
    // search domains.
    std::vector<std::string> domainArgs{"domain", ifname, "~."};
    domainArgs.insert(domainArgs.end(), domains.begin(), domains.end());
    auto resolved = cmd(ctx, "resolvectl", dnsArgs);
    if (resolved) resolved = cmd(ctx, "resolvectl", domainArgs);
    if (resolved) {
      noteResolver(name, "resolvectl");
      log_.info("tunnel DNS set through systemd-resolved", {logging::String("tunnel", name)});
      return;
    }
    (void)cmd(ctx, "resolvectl", {"revert", ifname});
    std::string conf;
    for (const auto& srv : servers) conf += "nameserver " + srv + "\n";
    if (!domains.empty()) conf += "search " + base::join(domains, " ") + "\n";
    // Exclusive (-x) and first (-m 0): the tunnel's servers are the ones
    // asked while it runs.
    const auto out = base::runProcess(ctx, "resolvconf", {"-a", ifname, "-m", "0", "-x"}, {.stdinData = conf});
    if (!out.error) {
      noteResolver(name, "resolvconf");
      log_.info("tunnel DNS set through resolvconf", {logging::String("tunnel", name)});
      return;
    }
    log_.warn(
        "tunnel DNS not set: neither systemd-resolved nor resolvconf took it; the system's own servers "
        "stay in use",
        {logging::String("tunnel", name), logging::Error(resolved.error()),
         logging::String("resolvconf", out.error->message() + " " + base::trimmed(out.output))});
  }

  void noteResolver(const std::string& name, std::string_view resolver) {
    if (auto w = base::writeFileAtomic(folder(name) / kResolverFile, std::string(resolver) + "\n", {.mode = 0600});
        !w) {
      log_.warn("could not note where the tunnel's DNS went",
                {logging::String("tunnel", name), logging::Error(w.error())});
    }
  }

  // The DNS servers an OpenVPN server pushed go to the system's resolver
  // for the tunnel's device, as WireGuard's own do: once per start of
  // openvpn (its stop takes them back).
  void handPushedDNS(const base::Context& ctx, const std::string& name, const OpenVPNManagement& management) {
    if (fs::exists(folder(name) / kResolverFile)) return;
    setDNS(ctx, name, vpnrules::tunnelInterface(name), management.pushedDNS());
  }

  // Takes a tunnel's DNS servers back from the resolver that has them.
  void clearDNS(const base::Context& ctx, const std::string& name, const std::string& ifname) {
    const fs::path noted = folder(name) / kResolverFile;
    const std::string resolver = base::trimmed(readSmall(noted));
    if (resolver == "resolvectl") (void)cmd(ctx, "resolvectl", {"revert", ifname});
    if (resolver == "resolvconf") (void)base::runProcess(ctx, "resolvconf", {"-d", ifname, "-f"});
    std::error_code ec;
    fs::remove(noted, ec);
  }

  // Strict reverse-path filtering (rp_filter=1, the default of many
  // distributions) checks that the route back to a packet's sender leaves
  // through the interface the packet came in on. For a full tunnel that
  // route is the tunnel itself, so the server's answers, which come in on
  // the link, would be dropped. The tunnel's own packets carry its mark on
  // the way out; conntrack keeps that mark for the connection and it is
  // put back on the answers, and with src_valid_mark the route back is
  // looked up with it: the main table, the link.
  base::Result<void> keepAnswersOffTheTunnel(const std::string& family, const std::string& ifname,
                                             const std::string& mark) {
    if (family == "ip") {
      std::ofstream f("/proc/sys/net/ipv4/conf/all/src_valid_mark");
      f << "1\n";
      if (!f.flush()) return base::fail("set net.ipv4.conf.all.src_valid_mark: could not write it");
    }
    const std::string t = family + " " + markTable(ifname);
    std::string batch = "add table " + t + "\nflush table " + t + "\n";
    batch += "add chain " + t + " premangle { type filter hook prerouting priority mangle; }\n";
    batch += "add rule " + t + " premangle meta l4proto udp meta mark set ct mark\n";
    batch += "add chain " + t + " postmangle { type filter hook postrouting priority mangle; }\n";
    batch += "add rule " + t + " postmangle meta l4proto udp meta mark " + mark + " ct mark set meta mark\n";
    return nftRun(batch);
  }

  base::Result<WireGuardPlan> readPlan(const std::string& name) {
    // The plan is made again from the files the service wrote: the folder
    // keeps the set of addresses and routes in a file of its own.
    const std::string text = readSmall(folder(name) / kInterfaceFile);
    WireGuardPlan plan;
    std::istringstream in(text);
    std::string key, value;
    while (in >> key >> value) {
      if (key == "address") plan.Addresses.push_back(value);
      if (key == "route") plan.Routes.push_back(value);
      if (key == "mtu") plan.MTU = std::atoll(value.c_str());
      if (key == "dns") plan.DNS.push_back(value);
    }
    if (plan.Addresses.empty() || plan.MTU == 0) return base::fail("tunnel " + name + " has no interface settings");
    return plan;
  }

  base::Result<void> wireGuardDown(const base::Context& ctx, const std::string& name) {
    const std::string ifname = vpnrules::tunnelInterface(name);
    const std::string table = std::to_string(policyTable(ifname));
    for (const char* family : {"ip", "ip6"}) {
      // Adding it first makes the deletion succeed whether it was there.
      const std::string t = std::string(family) + " " + markTable(ifname);
      (void)nftRun("add table " + t + "\ndelete table " + t + "\n");
    }
    for (const char* family : {"-4", "-6"}) {
      // Only the rules that name this tunnel's own table.
      for (int i = 0; i < 4; ++i) {
        if (!cmd(ctx, "ip", {family, "rule", "del", "not", "fwmark", table, "table", table})) break;
        (void)cmd(ctx, "ip", {family, "rule", "del", "table", "main", "suppress_prefixlength", "0"});
      }
    }
    clearDNS(ctx, name, ifname);
    if (interfaceExists(ifname)) {
      if (auto r = cmd(ctx, "ip", {"link", "del", "dev", ifname}); !r) return r;
    }
    stopProcess(pidOf(name), "wireguard-go " + ifname);
    return base::ok();
  }

  base::Result<void> down(const base::Context& ctx, const std::string& name, const std::string& type) {
    wireGuardPaths_.erase(name);
    if (type == vpnrules::TypeOpenVPN) {
      clearDNS(ctx, name, vpnrules::tunnelInterface(name));
      stopProcess(pidOf(name), marker(name));
      openvpn_.erase(name);
      std::error_code ec;
      fs::remove(folder(name) / kPidFile, ec);
      log_.info("openvpn stopped", {logging::String("tunnel", name)});
      return base::ok();
    }
    return wireGuardDown(ctx, name);
  }

  // Only the machine store is used: the user store's folder is not this
  // service's to write. The list of what it added sits beside the store.
  MachineCerts machineCerts() const {
    return MachineCerts(std::make_shared<certstore::FolderStores>(certRoot_ / "no-user-store", certRoot_),
                        certRoot_ / "machine-certificates.txt", log_);
  }

  std::mutex mu_;
  // Per tunnel: what its WireGuard peer sent so far, and the connection to
  // its openvpn's management interface.
  std::map<std::string, vpnrules::DataPath> wireGuardPaths_;
  std::map<std::string, std::uint64_t> wireGuardBaseline_;
  std::map<std::string, std::shared_ptr<OpenVPNManagement>> openvpn_;
  fs::path root_;
  fs::path certRoot_;
  logging::Logger log_;
  base::CommandRunner run_;
};

}  // namespace

std::shared_ptr<TunnelOps> NewPlatformTunnels(const TunnelOptions& opts) {
  return std::make_shared<LinuxTunnels>(opts);
}

}  // namespace helperd
