// Windows tunnels over a fake runtime (services, the runtimes' programs,
// adapters) with the files written for real, and the real runtime calls
// as far as Wine's Service Control Manager goes.

#include <windows.h>
// after windows.h
#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <thread>

#include "base/fs.h"
#include "base/text.h"
#include "base/win.h"
#include "helperd/tunnels_config.h"
#include "helperd/tunnels_win.h"
#include "support/fake_clock.h"
#include "support/path_security_win.h"
#include "support/temp_dir.h"
#include "under_wine_win.h"

namespace helperd::win {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kCA = "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUQ2E=\n-----END CERTIFICATE-----\n";
const std::string kWGKey = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
const std::string kWGPeer = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";

// The Service Control Manager and the runtimes as the tunnels see them:
// wireguard.exe makes and removes its tunnel services as the real one does.
class FakeRuntime final : public TunnelRuntime {
 public:
  struct Service {
    ServiceState state = ServiceState::Stopped;
    std::string command;
  };
  std::map<std::string, Service> services;
  std::vector<std::string> calls;
  bool adapterUp = true;
  // What wg.exe shows of a WireGuard tunnel's peer, and whether the peer
  // answers a probe (a handshake and a keep-alive).
  std::int64_t handshake = 0;
  std::uint64_t rx = 0;
  bool peerAnswers = true;
  std::vector<std::string> probes;
  // wireguard.exe refuses to install a tunnel whose configuration holds
  // this text, as it does one its system cannot carry.
  std::string refuseInstallOf;

  base::Result<ServiceState> Query(const std::string& s) override {
    auto it = services.find(s);
    return it == services.end() ? ServiceState::NotInstalled : it->second.state;
  }
  base::Result<std::optional<std::string>> Command(const std::string& s) override {
    auto it = services.find(s);
    if (it == services.end()) return std::optional<std::string>{};
    return std::optional<std::string>{it->second.command};
  }
  base::Result<void> Start(const std::string& s) override {
    calls.push_back("start " + s);
    auto it = services.find(s);
    if (it == services.end()) return base::fail("not installed");
    it->second.state = ServiceState::Running;
    return base::ok();
  }
  base::Result<void> Stop(const std::string& s) override {
    calls.push_back("stop " + s);
    auto it = services.find(s);
    if (it != services.end()) it->second.state = ServiceState::Stopped;
    return base::ok();
  }
  base::Result<void> Run(const fs::path& program, const std::vector<std::string>& args) override {
    std::string line = "run " + base::utf8FromPath(program.filename());
    for (const auto& a : args) line += " " + a;
    calls.push_back(line);
    if (args.size() == 2 && args[0] == "/installtunnelservice") {
      if (!refuseInstallOf.empty() &&
          base::readFile(base::pathFromUTF8(args[1])).value_or("").find(refuseInstallOf) != std::string::npos) {
        return base::fail("exit status 1");
      }
      const std::string name = base::utf8FromPath(base::pathFromUTF8(args[1]).stem());
      services["WireGuardTunnel$" + name] = {
          ServiceState::Running, "\"" + base::utf8FromPath(program) + "\" /tunnelservice \"" + args[1] + "\""};
    } else if (args.size() == 2 && args[0] == "/uninstalltunnelservice") {
      services.erase("WireGuardTunnel$" + args[1]);
    }
    return base::ok();
  }
  base::Result<bool> OpenVPNAdapterUp() override { return adapterUp; }
  std::vector<std::string> OpenVPNAdapters() override { return openVPNAdapters; }
  std::vector<std::string> openVPNAdapters = {"if12", "ovpn-dco"};
  base::Result<std::string> Output(const fs::path& program, const std::vector<std::string>& args) override {
    if (program.filename() != "wg.exe" || args.size() != 3 || args[0] != "show" || args[2] != "dump") {
      return base::fail("unexpected program");
    }
    if (!services.contains("WireGuardTunnel$" + args[1])) return base::fail("Unable to access interface");
    return "priv\tpub\t51820\toff\n" + kWGPeer + "\t(none)\t198.51.100.7:51820\t0.0.0.0/0\t" +
           std::to_string(handshake) + "\t" + std::to_string(rx) + "\t100\toff\n";
  }
  base::Result<void> Probe(const std::string& alias, const base::IPAddr& target) override {
    probes.push_back(alias + " " + target.str());
    if (peerAnswers) {
      handshake = 1800000000;
      rx += 32;
    }
    return base::ok();
  }
  base::Result<std::uint16_t> FreeLocalPort() override { return std::uint16_t{50123}; }
};

// OpenVPNService's openvpn.exe as its management interface shows it: asks
// for the password, tells its state and the server's ping period, and
// starts over on SIGUSR1 (the server answers again).
class FakeOpenVPN {
 public:
  class Conn final : public ManagementConn {
   public:
    explicit Conn(FakeOpenVPN* o) : o_(o) {}
    ~Conn() override {
      std::lock_guard lock(o_->mu);
      std::erase(o_->conns, this);
    }
    base::Result<std::size_t> read(char* buf, std::size_t len) override {
      std::unique_lock lock(o_->mu);
      o_->cv.wait(lock, [&] { return !out.empty() || closed; });
      if (out.empty()) return std::size_t{0};
      const std::size_t n = std::min(len, out.size());
      out.copy(buf, n);
      out.erase(0, n);
      return n;
    }
    base::Result<void> write(std::string_view data) override {
      std::lock_guard lock(o_->mu);
      for (const auto& line : base::split(std::string(data), "\n")) {
        if (line.empty()) continue;
        if (line == o_->password) {
          out += "SUCCESS: password is correct\r\n";
        } else if (line == "state") {
          out += "1800000000," + o_->state + ",SUCCESS,10.8.0.2,,,,\r\nEND\r\n";
        } else if (line == "log on all") {
          out += "1800000000,,Timers: ping 10, ping-restart 60\r\nEND\r\n";
        } else if (line == "signal SIGUSR1") {
          o_->commands.push_back(line);
          out += ">STATE:1800000001,RECONNECTING,SIGUSR1,,,,,\r\n>STATE:1800000002,CONNECTED,SUCCESS,,,,,\r\n";
          o_->state = "CONNECTED";
        }
      }
      o_->cv.notify_all();
      return base::ok();
    }
    void shutdown() override {
      std::lock_guard lock(o_->mu);
      closed = true;
      o_->cv.notify_all();
    }
    std::string out = "ENTER PASSWORD:";
    bool closed = false;

   private:
    FakeOpenVPN* o_;
  };

  ManagementDialer dialer() {
    return [this](const ManagementAddress& a) -> base::Result<std::unique_ptr<ManagementConn>> {
      std::lock_guard lock(mu);
      dialed.push_back(a);
      password = a.password;
      auto c = std::make_unique<Conn>(this);
      conns.push_back(c.get());
      return std::unique_ptr<ManagementConn>(std::move(c));
    };
  }
  // A real-time notice to every connection.
  void push(const std::string& line) {
    std::lock_guard lock(mu);
    for (auto* c : conns) c->out += line + "\r\n";
    cv.notify_all();
  }

  std::mutex mu;
  std::condition_variable cv;
  std::string state = "CONNECTED";
  std::string password;
  std::vector<std::string> commands;
  std::vector<ManagementAddress> dialed;
  std::vector<Conn*> conns;
};

ipc::TunnelSpec openvpnSpec(const std::string& name) {
  ipc::TunnelSpec s;
  s.Name = name;
  s.Type = "openvpn";
  s.Username = "alice";
  s.OpenVPN = ipc::OpenVPNSpec{.Proto = "udp", .Remotes = {{"vpn.example.com", 1194, "udp"}}, .NeedsUserPass = true};
  s.Secrets = {{"ovpn_ca_cert", kCA}, {"password", "s3cret pass"}};
  return s;
}

ipc::TunnelSpec wireguardSpec(const std::string& name) {
  ipc::TunnelSpec s;
  s.Name = name;
  s.Type = "wireguard";
  s.WireGuard = ipc::WireGuardSpec{.Addresses = {"10.8.0.2/32"},
                                   .PeerPublicKey = kWGPeer,
                                   .Endpoint = {"198.51.100.7", 51820, "udp"},
                                   .AllowedIPs = {"0.0.0.0/0"}};
  s.Secrets = {{"wg_private", kWGKey}};
  return s;
}

std::string read(const fs::path& p) {
  return base::readFile(p).value_or("<missing>");
}

std::string codeOf(const base::Error& e) {
  const auto* r = e.as<ipc::RemoteError>();
  return r ? r->Code : "";
}

// The DACL of a file or folder in SDDL, or empty when it cannot be read.
std::string daclOf(const fs::path& p) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(p.wstring().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                            nullptr, &sd) != ERROR_SUCCESS) {
    return {};
  }
  wchar_t* text = nullptr;
  std::string out;
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                           nullptr)) {
    out = base::win::utf8(text);
    LocalFree(text);
  }
  LocalFree(sd);
  return out;
}

class WindowsTunnelsTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  std::shared_ptr<FakeRuntime> rt = std::make_shared<FakeRuntime>();
  FakeOpenVPN openvpn;
  testsupport::FakeClock clock;
  std::shared_ptr<TunnelOps> ops;
  base::Context ctx = base::Context::background();
  fs::path root = dir / "tunnels";
  fs::path autoDir = dir / "config-auto";
  fs::path wgExe = dir / "wireguard.exe";

  void SetUp() override {
    fs::create_directories(autoDir);
    ASSERT_TRUE(base::writeFileAtomic(wgExe, "MZ"));
    rt->services["OpenVPNService"] = {ServiceState::Stopped, "openvpnserv.exe"};
    ops = NewWindowsTunnels({.root = root,
                             .openVPNAutoDir = autoDir,
                             .wireGuardExe = wgExe,
                             .wgExe = dir / "wg.exe",
                             .runtime = rt,
                             .dialManagement = openvpn.dialer(),
                             .clock = &clock});
  }

  std::string status(const std::string& name, const std::string& type) {
    auto s = ops->Status(ctx, name, type);
    return s ? *s : "error: " + s.error().message();
  }
};

TEST_F(WindowsTunnelsTest, OpenVPNRunsThroughTheAutoStartFolder) {
  ASSERT_TRUE(ops->Apply(ctx, openvpnSpec("work")));
  const fs::path folder = root / "work";
  const std::string slashed = [&] {
    std::string s = base::utf8FromPath(folder);
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
  }();
  const std::string conf = read(folder / "openvpn.conf");
  EXPECT_NE(conf.find("\ndev tun\n"), std::string::npos) << conf;
  EXPECT_NE(conf.find("\nauth-user-pass " + slashed + "/auth.txt\n"), std::string::npos) << conf;
  EXPECT_EQ(conf.find("s3cret"), std::string::npos);
  EXPECT_EQ(read(folder / "auth.txt"), "alice\ns3cret pass\n");
  // OpenVPN's management interface on 127.0.0.1, its password in the
  // folder only.
  EXPECT_NE(conf.find("\nmanagement 127.0.0.1 50123 " + slashed + "/mgmt.pw\n"), std::string::npos) << conf;
  const std::string password = read(folder / "mgmt.pw");
  EXPECT_EQ(password.size(), 33u) << password;
  EXPECT_FALSE(fs::exists(autoDir / "work.ovpn")) << "applied, not started";
  EXPECT_TRUE(rt->calls.empty());
  EXPECT_EQ(status("work", "openvpn"), "down");

  ASSERT_TRUE(ops->Up(ctx, "work", "openvpn"));
  // The status check finds work.ovpn in config-auto and asks OpenVPNService:
  // the file holds no setting of its own, only where the configuration is.
  EXPECT_EQ(read(autoDir / "work.ovpn"),
            "# Written by telvix-helper for tunnel work: its configuration is the "
            "service's own.\nconfig " +
                slashed + "/openvpn.conf\n");
  EXPECT_EQ(rt->calls, (std::vector<std::string>{"stop OpenVPNService", "start OpenVPNService"}));
  ASSERT_FALSE(openvpn.dialed.empty());
  EXPECT_EQ(openvpn.dialed.back().port, 50123);
  EXPECT_EQ(openvpn.dialed.back().password + "\n", password);
  EXPECT_EQ(status("work", "openvpn"), "up");
  EXPECT_EQ(status("", ""), "up");
  EXPECT_EQ(status("work", "wireguard"), "missing") << "the type is part of the name";
  auto eps = ops->Endpoints(ctx, "work");
  ASSERT_TRUE(eps);
  EXPECT_EQ(*eps, (std::vector<netlock::Endpoint>{{"vpn.example.com", 1194, "udp"}}));

  // Another profile in config-auto keeps the service running, restarted
  // without ours; alone, ours going down stops it.
  ASSERT_TRUE(base::writeFileAtomic(autoDir / "someone.ovpn", "remote x 1\n"));
  rt->calls.clear();
  ASSERT_TRUE(ops->Down(ctx, "work", "openvpn"));
  EXPECT_FALSE(fs::exists(autoDir / "work.ovpn"));
  EXPECT_EQ(rt->calls, (std::vector<std::string>{"stop OpenVPNService", "start OpenVPNService"}));
  EXPECT_EQ(status("work", "openvpn"), "down");
  fs::remove(autoDir / "someone.ovpn");
  ASSERT_TRUE(ops->Up(ctx, "work", "openvpn"));
  rt->calls.clear();
  ASSERT_TRUE(ops->Down(ctx, "work", "openvpn"));
  EXPECT_EQ(rt->calls, (std::vector<std::string>{"stop OpenVPNService"}));

  ASSERT_TRUE(ops->Remove(ctx, "work", "openvpn"));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(status("work", "openvpn"), "missing");
}

// Up on a tunnel that runs or connects leaves OpenVPNService alone (a
// restart would cut OpenVPN's own retries and every other profile it
// runs), and returns once OpenVPN is connected; a connection that is silent
// by the server's account starts over by itself.
TEST_F(WindowsTunnelsTest, UpOnARunningOrConnectingOpenVPNTunnelLeavesTheServiceAlone) {
  ASSERT_TRUE(ops->Apply(ctx, openvpnSpec("work")));
  ASSERT_TRUE(ops->Up(ctx, "work", "openvpn"));
  rt->calls.clear();

  openvpn.push(">STATE:1800000010,RECONNECTING,ping-restart,,,,,");
  std::string st;
  for (int i = 0; i < 100 && (st = status("work", "openvpn")) != "down"; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(st, "down") << "RECONNECTING is down at once";
  std::thread later([&] {
    std::this_thread::sleep_for(100ms);
    openvpn.push(">STATE:1800000020,CONNECTED,SUCCESS,10.8.0.2,,,,");
  });
  EXPECT_TRUE(ops->Up(ctx, "work", "openvpn")) << "returns once connected";
  later.join();
  EXPECT_TRUE(rt->calls.empty()) << rt->calls.front();
  EXPECT_EQ(status("work", "openvpn"), "up");

  // Nothing from the server for longer than its ping period (10 s) and
  // slack: down, though OpenVPN still calls itself connected.
  clock.advance(15s);
  EXPECT_EQ(status("work", "openvpn"), "down");
  EXPECT_TRUE(ops->Up(ctx, "work", "openvpn"));
  EXPECT_EQ(openvpn.commands, (std::vector<std::string>{"signal SIGUSR1"}));
  EXPECT_TRUE(rt->calls.empty()) << rt->calls.front();
  EXPECT_EQ(status("work", "openvpn"), "up");
}

TEST_F(WindowsTunnelsTest, ChangingARunningOpenVPNTunnelRestartsItWithTheNewFiles) {
  ASSERT_TRUE(ops->Apply(ctx, openvpnSpec("work")));
  ASSERT_TRUE(ops->Up(ctx, "work", "openvpn"));
  auto spec = openvpnSpec("work");
  spec.OpenVPN->NeedsUserPass = false;
  spec.Username.clear();
  spec.Secrets = {{"ovpn_ca_cert", kCA},
                  {"ovpn_client_cert", kCA},
                  {"ovpn_client_key", "-----BEGIN PRIVATE KEY-----\nMIGH\n-----END PRIVATE KEY-----\n"}};
  rt->calls.clear();
  ASSERT_TRUE(ops->Apply(ctx, spec));
  EXPECT_FALSE(fs::exists(root / "work" / "auth.txt")) << "the old password file goes";
  EXPECT_TRUE(fs::exists(autoDir / "work.ovpn"));
  EXPECT_EQ(rt->calls.back(), "start OpenVPNService");
  EXPECT_EQ(status("work", "openvpn"), "up");
}

TEST_F(WindowsTunnelsTest, WireGuardRunsAsItsOwnTunnelService) {
  auto spec = wireguardSpec("home");
  spec.WireGuard->DNS = {"10.8.0.1"};
  ASSERT_TRUE(ops->Apply(ctx, spec));
  const fs::path conf = root / "home" / "home.conf";
  EXPECT_EQ(read(conf), "[Interface]\nPrivateKey = " + kWGKey +
                            "\nAddress = 10.8.0.2/32\nDNS = 10.8.0.1\n\n[Peer]\nPublicKey = " + kWGPeer +
                            "\nEndpoint = 198.51.100.7:51820\nAllowedIPs = 0.0.0.0/0\n");
  EXPECT_EQ(status("home", "wireguard"), "down");

  ASSERT_TRUE(ops->Up(ctx, "home", "wireguard")) << "returns once the peer answered its probe";
  EXPECT_EQ(rt->calls,
            (std::vector<std::string>{"run wireguard.exe /installtunnelservice " + base::utf8FromPath(conf)}));
  ASSERT_FALSE(rt->probes.empty());
  EXPECT_EQ(rt->probes[0], "home 10.8.0.1") << "out of the tunnel's adapter, to the server's side";
  EXPECT_EQ(status("home", "wireguard"), "up");
  // The service running says nothing of the peer: a probe left unanswered
  // for 12 s does.
  rt->peerAnswers = false;
  clock.advance(5s);
  EXPECT_EQ(status("home", "wireguard"), "up");
  clock.advance(12s);
  EXPECT_EQ(status("home", "wireguard"), "down");
  // Up starts a silent tunnel's service again (its server's name resolved
  // anew) and returns once the peer answers.
  rt->peerAnswers = true;
  rt->calls.clear();
  ASSERT_TRUE(ops->Up(ctx, "home", "wireguard"));
  EXPECT_EQ(rt->calls, (std::vector<std::string>{"stop WireGuardTunnel$home", "start WireGuardTunnel$home"}));
  rt->services["WireGuardTunnel$home"].state = ServiceState::Pending;
  EXPECT_EQ(status("home", "wireguard"), "down");
  // An installed but stopped service is started, not installed again.
  rt->services["WireGuardTunnel$home"].state = ServiceState::Stopped;
  rt->calls.clear();
  ASSERT_TRUE(ops->Up(ctx, "home", "wireguard"));
  EXPECT_EQ(rt->calls, (std::vector<std::string>{"start WireGuardTunnel$home"}));

  // A changed spec reaches the runtime by a fresh install.
  spec.WireGuard->Endpoint.Port = 51000;
  rt->calls.clear();
  ASSERT_TRUE(ops->Apply(ctx, spec));
  EXPECT_EQ(rt->calls,
            (std::vector<std::string>{"run wireguard.exe /uninstalltunnelservice home",
                                      "run wireguard.exe /installtunnelservice " + base::utf8FromPath(conf)}));
  EXPECT_NE(read(conf).find(":51000\n"), std::string::npos);

  rt->calls.clear();
  ASSERT_TRUE(ops->Down(ctx, "home", "wireguard"));
  EXPECT_EQ(rt->calls, (std::vector<std::string>{"run wireguard.exe /uninstalltunnelservice home"}));
  EXPECT_EQ(status("home", "wireguard"), "down");
  ASSERT_TRUE(ops->Remove(ctx, "home", "wireguard"));
  EXPECT_EQ(status("home", "wireguard"), "missing");
}

// A change to a running tunnel that does not come up puts the files it had
// back and starts the tunnel with them again; the answer says both. When
// the previous settings fail too, it says that.
TEST_F(WindowsTunnelsTest, AFailedChangeOfARunningTunnelBringsTheOldOneBack) {
  auto spec = wireguardSpec("home");
  ASSERT_TRUE(ops->Apply(ctx, spec));
  ASSERT_TRUE(ops->Up(ctx, "home", "wireguard"));
  const fs::path conf = root / "home" / "home.conf";
  const std::string before = read(conf);
  const std::string install = "run wireguard.exe /installtunnelservice " + base::utf8FromPath(conf);

  auto changed = spec;
  changed.WireGuard->AllowedIPs = {"0.0.0.0/0", "::/0"};
  rt->refuseInstallOf = "::/0";
  rt->calls.clear();
  auto r = ops->Apply(ctx, changed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "the new settings of tunnel home did not come up: install WireGuard tunnel service: exit status 1; the "
            "previous settings are back and the tunnel runs with them again");
  EXPECT_EQ(rt->calls, (std::vector<std::string>{"run wireguard.exe /uninstalltunnelservice home", install, install}));
  EXPECT_EQ(read(conf), before);
  EXPECT_EQ(status("home", "wireguard"), "up");

  rt->refuseInstallOf = "AllowedIPs";
  r = ops->Apply(ctx, changed);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("; the previous settings are back but did not come up either: install "
                                     "WireGuard tunnel service: exit status 1"),
            std::string::npos)
      << r.error().message();
  EXPECT_EQ(read(conf), before) << "the files the store's definition matches";
}

// The network lock lets through the adapters of the tunnels running now:
// a WireGuard tunnel's own, and OpenVPN's while one of ours runs on them.
TEST_F(WindowsTunnelsTest, RunningTunnelsNameTheirAdapters) {
  using Names = std::vector<std::string>;
  ASSERT_TRUE(ops->Apply(ctx, wireguardSpec("home")));
  ASSERT_TRUE(ops->Apply(ctx, openvpnSpec("work")));
  EXPECT_EQ(ops->RunningInterfaces(), Names{}) << "made, not started";
  ASSERT_TRUE(ops->Up(ctx, "home", "wireguard"));
  EXPECT_EQ(ops->RunningInterfaces(), Names{"home"});
  ASSERT_TRUE(ops->Up(ctx, "work", "openvpn"));
  EXPECT_EQ(ops->RunningInterfaces(), (Names{"home", "if12", "ovpn-dco"}));
  rt->services["OpenVPNService"].state = ServiceState::Stopped;
  rt->services["WireGuardTunnel$home"].state = ServiceState::Stopped;
  EXPECT_EQ(ops->RunningInterfaces(), Names{}) << "the runtimes stopped them";
  rt->services["WireGuardTunnel$home"] = {ServiceState::Running, "\"C:\\other\\wireguard.exe\" /tunnelservice x"};
  EXPECT_EQ(ops->RunningInterfaces(), Names{}) << "a service of that name that is not ours";
}

TEST_F(WindowsTunnelsTest, WhatThisServiceDidNotMakeIsNeverTouched) {
  // A profile of the user's own in config-auto, a WireGuard tunnel service
  // of the WireGuard manager's.
  const std::string theirs = "remote mine.example 1194\n";
  ASSERT_TRUE(base::writeFileAtomic(autoDir / "office.ovpn", theirs));
  rt->services["WireGuardTunnel$wg0"] = {
      ServiceState::Running, R"("C:\Program Files\WireGuard\wireguard.exe" /tunnelservice "C:\x\wg0.conf")"};
  const auto before = rt->services;

  auto a = ops->Apply(ctx, openvpnSpec("office"));
  ASSERT_FALSE(a);
  EXPECT_EQ(codeOf(a.error()), "name_conflict");
  auto w = ops->Apply(ctx, wireguardSpec("wg0"));
  ASSERT_FALSE(w);
  EXPECT_EQ(codeOf(w.error()), "name_conflict");
  EXPECT_FALSE(fs::exists(root / "office"));
  EXPECT_FALSE(fs::exists(root / "wg0"));

  struct Case {
    const char* name;
    const char* type;
  };
  for (const Case c : {Case{"office", "openvpn"}, Case{"wg0", "wireguard"}, Case{"nothing", "openvpn"}}) {
    EXPECT_EQ(status(c.name, c.type), "missing") << c.name;
    auto up = ops->Up(ctx, c.name, c.type);
    ASSERT_FALSE(up) << c.name;
    EXPECT_EQ(codeOf(up.error()), "missing") << c.name;
    auto down = ops->Down(ctx, c.name, c.type);
    ASSERT_FALSE(down) << c.name;
    EXPECT_EQ(codeOf(down.error()), "missing") << c.name;
    EXPECT_TRUE(ops->Remove(ctx, c.name, c.type)) << c.name;
    auto eps = ops->Endpoints(ctx, c.name);
    ASSERT_TRUE(eps);
    EXPECT_TRUE(eps->empty());
  }
  ASSERT_TRUE(ops->StopAll(ctx));
  EXPECT_EQ(read(autoDir / "office.ovpn"), theirs);
  EXPECT_EQ(rt->services.size(), before.size());
  EXPECT_EQ(rt->services["WireGuardTunnel$wg0"].state, ServiceState::Running);
  EXPECT_TRUE(rt->calls.empty()) << rt->calls.front();

  // One of ours whose start file someone replaced is not removed either.
  ASSERT_TRUE(ops->Apply(ctx, openvpnSpec("work")));
  ASSERT_TRUE(ops->Up(ctx, "work", "openvpn"));
  ASSERT_TRUE(base::writeFileAtomic(autoDir / "work.ovpn", theirs));
  EXPECT_EQ(status("work", "openvpn"), "down");
  auto down = ops->Down(ctx, "work", "openvpn");
  ASSERT_FALSE(down);
  EXPECT_EQ(codeOf(down.error()), "name_conflict");
  EXPECT_EQ(read(autoDir / "work.ovpn"), theirs);
}

TEST_F(WindowsTunnelsTest, MissingRuntimeIsUnsupportedAndBadSpecsAreRefused) {
  rt->services.erase("OpenVPNService");
  fs::remove(wgExe);
  for (const auto& spec : {openvpnSpec("work"), wireguardSpec("home")}) {
    auto r = ops->Apply(ctx, spec);
    ASSERT_FALSE(r) << spec.Type;
    EXPECT_EQ(codeOf(r.error()), "unsupported") << spec.Type;
    EXPECT_NE(r.error().message().find("is not installed"), std::string::npos) << r.error().message();
  }
  EXPECT_FALSE(fs::exists(root / "work"));

  SetUp();
  auto spec = openvpnSpec("work");
  spec.OpenVPN->Extra = {{"verb", "3\nup C:/x.bat"}};
  auto r = ops->Apply(ctx, spec);
  ASSERT_FALSE(r);
  EXPECT_EQ(codeOf(r.error()), "invalid_tunnel");
  EXPECT_FALSE(fs::exists(root / "work" / "type"));
}

// The tunnel's folder is the service's alone (LocalSystem and
// Administrators, passed on to the files made inside, the secrets among
// them); the start file in the OpenVPN service's folder names no secret,
// so users may read it and only the service and Administrators change it.
TEST_F(WindowsTunnelsTest, FilesAreTheServicesAloneAndTheStartFileReadOnlyForUsers) {
  const std::string folderSDDL = "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  testsupport::PathSecurityRecorder recorder;
  ASSERT_TRUE(ops->Apply(ctx, openvpnSpec("work")));
  ASSERT_TRUE(ops->Up(ctx, "work", "openvpn"));
  std::map<std::string, std::vector<std::string>> byPath;
  for (const auto& c : recorder.calls()) byPath[c.path].push_back(c.call + " " + c.sddl);
  const auto folderCalls = std::vector<std::string>{"create directory " + folderSDDL, "set security " + folderSDDL};
  EXPECT_EQ(byPath[base::utf8FromPath(root)], folderCalls);
  EXPECT_EQ(byPath[base::utf8FromPath(root / "work")], folderCalls);
  EXPECT_EQ(byPath[base::utf8FromPath(autoDir / "work.ovpn")],
            std::vector<std::string>{"set security D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;BU)"});
  // The secrets get no descriptor of their own: only the folder's.
  EXPECT_EQ(byPath.size(), 3u);
  EXPECT_TRUE(std::filesystem::exists(root / "work" / "auth.txt"));
}

// What Windows then keeps. Wine keeps no file DACL: it shows one made from
// the Unix mode bits.
TEST_F(WindowsTunnelsTest, ReadBackTheFilesAreTheServicesAloneAndTheStartFileReadOnlyForUsers) {
  if (testing::runningUnderWine()) GTEST_SKIP() << "Wine keeps no file DACL to read back";
  ASSERT_TRUE(ops->Apply(ctx, openvpnSpec("work")));
  ASSERT_TRUE(ops->Up(ctx, "work", "openvpn"));
  EXPECT_EQ(daclOf(root / "work"), "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  // Inherited from the folder: LocalSystem and Administrators, nobody else.
  const std::string secretDacl = daclOf(root / "work" / "auth.txt");
  EXPECT_NE(secretDacl.find(";;;SY)"), std::string::npos) << secretDacl;
  EXPECT_EQ(secretDacl.find(";;;BU)"), std::string::npos) << secretDacl;
  EXPECT_EQ(secretDacl.find(";;;WD)"), std::string::npos) << secretDacl;
  EXPECT_EQ(daclOf(autoDir / "work.ovpn"), "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;BU)");
}

// The real Service Control Manager calls, on a service the test makes.
TEST(TunnelRuntime, RealServiceManagerCalls) {
  auto rt = NewTunnelRuntime();
  const std::wstring name = L"TelvixTunnelTest" + std::to_wstring(GetCurrentProcessId());
  const std::string name8 = base::win::utf8(name);
  auto st = rt->Query(name8);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(*st, ServiceState::NotInstalled);
  auto none = rt->Command(name8);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(rt->Stop(name8)) << "nothing to stop";
  EXPECT_FALSE(rt->Start(name8));

  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (scm == nullptr) GTEST_SKIP() << "no access to the service manager";
  const std::wstring cmd = LR"("C:\Program Files\WireGuard\wireguard.exe" /tunnelservice "C:\t\x.conf")";
  SC_HANDLE svc = CreateServiceW(scm, name.c_str(), name.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                 SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE, cmd.c_str(), nullptr, nullptr, nullptr,
                                 nullptr, nullptr);
  ASSERT_NE(svc, nullptr) << base::win::errorText(GetLastError());
  st = rt->Query(name8);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(*st, ServiceState::Stopped);
  auto got = rt->Command(name8);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(*got);
  EXPECT_EQ(**got, base::win::utf8(cmd));
  EXPECT_TRUE(rt->Stop(name8)) << "a stopped service is no error";
  DeleteService(svc);
  CloseServiceHandle(svc);
  CloseServiceHandle(scm);
  st = rt->Query(name8);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, ServiceState::NotInstalled);
}

TEST(TunnelRuntime, RunReportsTheExitStatusAndAdaptersAreListed) {
  auto rt = NewTunnelRuntime();
  wchar_t sys[MAX_PATH];
  ASSERT_GT(GetSystemDirectoryW(sys, MAX_PATH), 0u);
  const fs::path cmd = fs::path(sys) / "cmd.exe";
  EXPECT_TRUE(rt->Run(cmd, {"/c", "exit 0"}));
  auto bad = rt->Run(cmd, {"/c", "exit 3"});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("cmd.exe /c"), std::string::npos) << bad.error().message();
  EXPECT_FALSE(rt->Run(fs::path(sys) / "no-such-program.exe", {}));
  auto listed = rt->Output(cmd, {"/c", "echo peers"});
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_NE(listed->find("peers"), std::string::npos);
  EXPECT_FALSE(rt->Output(cmd, {"/c", "exit 2"}));
  auto port = rt->FreeLocalPort();
  ASSERT_TRUE(port) << port.error().message();
  EXPECT_GT(*port, 0);
  auto probe = rt->Probe("no-such-adapter", *base::parseIPAddr("192.0.2.1"));
  ASSERT_FALSE(probe);
  EXPECT_NE(probe.error().message().find("no-such-adapter"), std::string::npos) << probe.error().message();
  auto up = rt->OpenVPNAdapterUp();
  ASSERT_TRUE(up) << up.error().message();
  if (testing::runningUnderWine()) {
    EXPECT_FALSE(*up) << "Wine has no OpenVPN adapter";
    EXPECT_TRUE(rt->OpenVPNAdapters().empty());
  }
}

}  // namespace
}  // namespace helperd::win
