// Tunnels the service makes, proven with real programs: an OpenVPN server
// (certificates made on the spot) and a WireGuard peer in a namespace of
// the test's own, the real telvix-helper serving in the client's namespace
// and bringing the tunnel up, down and away on raw requests. Addresses are
// documentation ranges that exist only inside these namespaces. Needs root.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "helperd/store.h"
#include "ipc/tunnel_spec.h"
#include "support/build_dir.h"
#include "support/netns_linux.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using testsupport::buildDir;
using testsupport::sh;

std::string read(const fs::path& p) {
  return base::readFile(p).value_or("");
}

class TunnelNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testsupport::runningAsRoot());
    const std::string id = std::to_string(::getpid() % 100000);
    c_ = "tvt" + id + "c";
    s_ = "tvt" + id + "s";
    auto r = sh("ip netns add " + c_ + " && ip netns add " + s_ + " && ip link add tc" + id + " netns " + c_ +
                " type veth peer name ts" + id + " netns " + s_ + " && ip -n " + c_ + " addr add 192.0.2.2/24 dev tc" +
                id + " && ip -n " + s_ + " addr add 192.0.2.1/24 dev ts" + id + " && ip -n " + c_ + " link set tc" +
                id + " up && ip -n " + s_ + " link set ts" + id + " up && ip -n " + c_ + " link set lo up && ip -n " +
                s_ + " link set lo up");
    ASSERT_FALSE(r.error) << r.output;
    ::chmod(dir.path().c_str(), 0755);
  }

  void TearDown() override {
    if (service_ > 0) {
      (void)request(R"({"v":1,"op":"tunnel.remove","name":"tvwork","type":"openvpn"})");
      (void)request(R"({"v":1,"op":"tunnel.remove","name":"tvwg","type":"wireguard"})");
      (void)request(R"({"v":1,"op":"tunnel.remove","name":"work","type":"openvpn"})");
      ::kill(service_, SIGKILL);
      ::waitpid(service_, nullptr, 0);
    }
    stopServer();
    (void)sh("ip netns pids " + s_ + " 2>/dev/null | xargs -r kill -9; ip netns pids " + c_ +
             " 2>/dev/null | xargs -r kill -9; ip netns del " + c_ + " 2>/dev/null; ip netns del " + s_ +
             " 2>/dev/null; true");
  }

  std::string inServer(const std::string& cmd) { return "ip netns exec " + s_ + " " + cmd; }
  std::string inClient(const std::string& cmd) { return "ip netns exec " + c_ + " " + cmd; }
  fs::path tunnels() { return dir / "tunnels"; }
  std::string socket() { return (dir / "helper.sock").string(); }

  void startService() {
    const std::string helper = (buildDir() / "src/helperd/telvix-helper").string();
    // What `install --allow` records, without installing the helper.
    ASSERT_TRUE(helperd::NewFileSettingsStore(dir / "helper.json")->Save(helperd::Settings{"4242"}));
    const std::string log = (dir / "helper.log").string(), ns = "/run/netns/" + c_, sock = socket(),
                      settings = (dir / "helper.json").string(), lock = (dir / "lock.json").string(),
                      tun = tunnels().string();
    service_ = testsupport::spawnInNamespace(
        ns, {helper, "run", "--socket", sock, "--settings", settings, "--lock-file", lock, "--tunnels", tun}, log);
    for (int i = 0; i < 200; ++i) {
      if (request(R"({"v":1,"op":"version"})").find("\"ok\":true") != std::string::npos) return;
      std::this_thread::sleep_for(20ms);
    }
    FAIL() << "helper did not start: " << read(dir / "helper.log");
  }

  // One exchange over the real socket, as root.
  std::string request(const std::string& line) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string p = socket();
    std::memcpy(addr.sun_path, p.data(), p.size());
    std::string out;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      const std::string msg = line + "\n";
      (void)!::write(fd, msg.data(), msg.size());
      char buf[4096];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
  }

  // A "tunnel.apply" line as anyone could send it: the client's own checks
  // are not run.
  static std::string applyLine(const ipc::TunnelSpec& spec) {
    base::JsonWriter w;
    w.beginObject().key("v").number(1).key("op").string("tunnel.apply").key("tunnel");
    ipc::writeJson(w, spec);
    w.endObject();
    return w.take();
  }

  std::string state(const std::string& name, const std::string& type) {
    const std::string r = request(R"({"v":1,"op":"status","name":")" + name + R"(","type":")" + type + "\"}");
    for (const char* s : {"up", "down", "missing"}) {
      if (r.find(std::string("\"state\":\"") + s + "\"") != std::string::npos) return s;
    }
    return r;
  }

  bool waitState(const std::string& name, const std::string& type, const std::string& want,
                 std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (state(name, type) == want) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  // Every process's argument list, joined.
  static std::string allCommandLines() {
    std::string all;
    DIR* d = ::opendir("/proc");
    while (dirent* e = d ? ::readdir(d) : nullptr) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      all += read(fs::path("/proc") / e->d_name / "cmdline") + "\n";
    }
    if (d) ::closedir(d);
    return all;
  }

  // Every file under `root` holding `secret`, logs included.
  static std::vector<std::string> filesHolding(const fs::path& root, const std::string& secret,
                                               const std::vector<std::string>& allowed) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(root, ec)) {
      if (!e.is_regular_file()) continue;
      const std::string name = e.path().filename().string();
      if (std::find(allowed.begin(), allowed.end(), name) != allowed.end()) continue;
      if (read(e.path()).find(secret) != std::string::npos) out.push_back(e.path().string());
    }
    return out;
  }

  // A CA, a server and a client certificate, a tls-auth key (made once),
  // and an OpenVPN server on 192.0.2.1:1194 handing out 10.99.0.0/24.
  void startOpenVPNServer(const fs::path& pki, const std::vector<std::string>& extra = {}) {
    const std::string p = pki.string();
    if (!fs::exists(pki / "ta.key")) {
      fs::create_directories(pki);
      auto made =
          sh("cd " + p +
             " && printf 'keyUsage=digitalSignature,keyAgreement\\nextendedKeyUsage=serverAuth\\n' > srv.ext && "
             "printf 'keyUsage=digitalSignature,keyAgreement\\nextendedKeyUsage=clientAuth\\n' > "
             "cli.ext && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
             "-subj /CN=tv-ca -keyout ca.key -out ca.pem 2>&1 && for n in srv cli; do openssl req -new -newkey "
             "ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=$n -keyout $n.key -out $n.csr 2>&1 && "
             "openssl x509 -req -in $n.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile $n.ext "
             "-out $n.pem 2>&1 || exit 1; done && openvpn --genkey secret ta.key 2>&1");
      ASSERT_FALSE(made.error) << made.output;
    }
    server_ = startInServer({"openvpn",    "--dev",        "tun",     "--server",    "10.99.0.0",  "255.255.255.0",
                             "--topology", "subnet",       "--proto", "udp",         "--local",    "192.0.2.1",
                             "--port",     "1194",         "--ca",    p + "/ca.pem", "--cert",     p + "/srv.pem",
                             "--key",      p + "/srv.key", "--dh",    "none",        "--tls-auth", p + "/ta.key",
                             "0",          "--keepalive",  "1",       "4",           "--verb",     "3"},
                            dir / "server.log", extra);
  }

  // The client's tunnel to the server of startOpenVPNServer.
  ipc::TunnelSpec openVPNSpec(const std::string& name, const fs::path& pki) {
    ipc::TunnelSpec spec;
    spec.Name = name;
    spec.Type = "openvpn";
    spec.OpenVPN = ipc::OpenVPNSpec{.Proto = "udp",
                                    .Remotes = {{"192.0.2.1", 1194, "udp"}},
                                    .TLSMode = "auth",
                                    .Extra = {{"remote-cert-tls", "server"}}};
    spec.Secrets = {{"ovpn_ca_cert", read(pki / "ca.pem")},
                    {"ovpn_client_cert", read(pki / "cli.pem")},
                    {"ovpn_client_key", read(pki / "cli.key")},
                    {"tls_key", read(pki / "ta.key")}};
    return spec;
  }

  static std::string trimmed(std::string s) {
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  static std::string publicKey(const std::string& key) {
    return trimmed(base::runProcess(base::Context::background(), "wg", {"pubkey"}, {.stdinData = key}).output);
  }

  // Stand-ins for resolvectl and resolvconf, for the front of the
  // service's PATH: each notes what it is asked (resolvconf what it reads
  // too) in resolverCalls(); resolvectl answers as a host without
  // systemd-resolved does while resolvedOff() exists. The host's own
  // resolver is never touched.
  fs::path resolverStandIns() {
    const fs::path bin = dir / "bin";
    fs::create_directories(bin);
    const std::string calls = resolverCalls().string(), off = resolvedOff().string();
    EXPECT_TRUE(base::writeFileAtomic(
        bin / "resolvectl", "#!/bin/sh\n[ -e " + off + " ] && exit 1\necho \"resolvectl $*\" >> " + calls + "\n",
        {.mode = 0755}));
    EXPECT_TRUE(base::writeFileAtomic(
        bin / "resolvconf",
        "#!/bin/sh\necho \"resolvconf $*\" >> " + calls + "\n[ \"$1\" = -a ] && cat >> " + calls + "\nexit 0\n",
        {.mode = 0755}));
    return bin;
  }
  fs::path resolverCalls() { return dir / "resolver.calls"; }
  fs::path resolvedOff() { return dir / "resolved-off"; }

  // A WireGuard server (wireguard-go) on 192.0.2.1:51820 with 10.98.0.1/24
  // inside, and the client's tunnel "tvwg" to it (10.98.0.2/24); the server
  // knows the client's key when `knowsClient`.
  void startWireGuardServer(ipc::TunnelSpec& spec, bool knowsClient) {
    const std::string clientKey = base::runProcess(base::Context::background(), "wg", {"genkey"}).output;
    const std::string serverKey = base::runProcess(base::Context::background(), "wg", {"genkey"}).output;
    const fs::path srvKey = dir / "srv.key";
    ASSERT_TRUE(base::writeFileAtomic(srvKey, serverKey, {.mode = 0600}));
    server_ = startInServer({"env", "WG_PROCESS_FOREGROUND=1", "wireguard-go", "tvwgs"}, dir / "server.log");
    bool made = false;
    for (int i = 0; i < 50 && !made; ++i) {
      made = !sh(inServer("ip link show tvwgs")).error;
      if (!made) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(made) << read(dir / "server.log");
    auto r = sh(inServer("wg set tvwgs listen-port 51820 private-key " + srvKey.string()) + " && " +
                inServer("ip addr add 10.98.0.1/24 dev tvwgs") + " && " + inServer("ip link set tvwgs up"));
    ASSERT_FALSE(r.error) << r.output;
    if (knowsClient) {
      ASSERT_FALSE(sh(inServer("wg set tvwgs peer " + publicKey(clientKey) + " allowed-ips 10.98.0.2/32")).error);
    }
    spec = ipc::TunnelSpec{};
    spec.Name = "tvwg";
    spec.Type = "wireguard";
    spec.WireGuard = ipc::WireGuardSpec{.Addresses = {"10.98.0.2/24"},
                                        .PeerPublicKey = publicKey(serverKey),
                                        .Endpoint = {"192.0.2.1", 51820, "udp"},
                                        .AllowedIPs = {"10.98.0.0/24"},
                                        .Keepalive = 1};
    spec.Secrets = {{"wg_private", trimmed(clientKey)}};
  }

  // Whether a TCP connection from the client's namespace reaches host:port
  // within about `tries` tenths of a second.
  bool reachesSoon(const std::string& host, int port, int tries = 50) {
    for (int i = 0; i < tries; ++i) {
      if (reaches(host, port)) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // Whether a TCP connection from the client's namespace reaches host:port.
  bool reaches(const std::string& host, int port) {
    return !sh(inClient("python3 -c 'import socket,sys; socket.create_connection((sys.argv[1], int(sys.argv[2])), "
                        "timeout=2)' " +
                        host + " " + std::to_string(port)))
                .error;
  }

  void stopServer() {
    if (server_ > 0) {
      ::kill(server_, SIGKILL);
      ::waitpid(server_, nullptr, 0);
      server_ = -1;
    }
  }

  pid_t startInServer(const std::vector<std::string>& args, const fs::path& log,
                      const std::vector<std::string>& extra = {}) {
    std::vector<std::string> full = {"ip", "netns", "exec", s_};
    full.insert(full.end(), args.begin(), args.end());
    full.insert(full.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : full) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string logPath = log.string();
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int out = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execvp("ip", argv.data());
      ::_exit(101);
    }
    return pid;
  }

  testsupport::TempDir dir;
  std::string c_, s_;
  pid_t service_ = -1;
  pid_t server_ = -1;
};

TEST_F(TunnelNetns, OpenVPNUpDownRefusalsAndNoSecretsAbroad) {
  ASSERT_FALSE(sh("command -v openvpn").error) << "openvpn is not installed: this lane exists to run it";
  const fs::path pki = dir / "pki";
  ASSERT_NO_FATAL_FAILURE(startOpenVPNServer(pki));
  startService();

  ipc::TunnelSpec spec = openVPNSpec("tvwork", pki);
  const std::string clientKey = spec.Secrets["ovpn_client_key"];
  const std::string staticKey = spec.Secrets["tls_key"];
  ASSERT_EQ(request(applyLine(spec)), "{\"v\":1,\"ok\":true}\n") << read(dir / "helper.log");
  struct stat st {};
  ASSERT_EQ(::stat((tunnels() / "tvwork").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((tunnels() / "tvwork/openvpn.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(state("tvwork", "openvpn"), "down");
  ASSERT_EQ(request(R"({"v":1,"op":"tunnel.up","name":"tvwork","type":"openvpn"})"), "{\"v\":1,\"ok\":true}\n");
  ASSERT_TRUE(waitState("tvwork", "openvpn", "up", 30s)) << read(tunnels() / "tvwork/tunnel.log") << "\nserver:\n"
                                                         << read(dir / "server.log");
  EXPECT_FALSE(sh(inClient("ip link show tvwork")).error) << "the interface carries the tunnel's name";
  EXPECT_NE(request(R"({"v":1,"op":"endpoints","name":"tvwork"})").find(R"("host":"192.0.2.1","port":1194)"),
            std::string::npos);

  // Key bytes of this key alone: neither the armour nor the algorithm
  // header that every key of its kind starts with.
  const std::string keyLine = clientKey.substr(clientKey.find('\n') + 1 + 40, 20);
  const std::string staticLine = staticKey.substr(staticKey.find("-----\n") + 6, 32);
  const std::string cmdlines = allCommandLines();
  EXPECT_EQ(cmdlines.find(keyLine), std::string::npos);
  EXPECT_EQ(cmdlines.find(staticLine), std::string::npos);
  for (const auto& secret : {keyLine, staticLine}) {
    EXPECT_EQ(filesHolding(dir.path(), secret, {"cli.key", "ta.key", "openvpn.conf"}), std::vector<std::string>{})
        << "only the key files and the tunnel's own configuration hold it";
  }

  stopServer();
  EXPECT_TRUE(waitState("tvwork", "openvpn", "down", 30s)) << "the server's loss is seen";
  // openvpn keeps trying by itself; asking again must not start it over,
  // and the answer comes once it is connected again.
  const std::string connecting = read(tunnels() / "tvwork/pid");
  ASSERT_FALSE(connecting.empty());
  ASSERT_NO_FATAL_FAILURE(startOpenVPNServer(pki));
  ASSERT_EQ(request(R"({"v":1,"op":"tunnel.up","name":"tvwork","type":"openvpn"})"), "{\"v\":1,\"ok\":true}\n")
      << read(tunnels() / "tvwork/tunnel.log");
  EXPECT_EQ(state("tvwork", "openvpn"), "up") << "up means connected";
  EXPECT_EQ(read(tunnels() / "tvwork/pid"), connecting) << "a connecting openvpn is left alone";
  EXPECT_EQ(::kill(std::stoi(connecting), 0), 0);

  // Requests the client would never send: the service refuses them itself
  // and writes nothing.
  auto forbidden = spec;
  forbidden.Name = "tvevil";
  forbidden.OpenVPN->Extra = {{"up", "/bin/sh -c id"}};
  auto broken = spec;
  broken.Name = "tvevil";
  broken.OpenVPN->Extra = {{"verb", "3\nscript-security 3"}};
  auto smuggled = spec;
  smuggled.Name = "tvevil";
  smuggled.Secrets["ovpn_ca_cert"] += "</ca>\nup /bin/sh\n";
  for (const auto& bad : {forbidden, broken, smuggled}) {
    const std::string reply = request(applyLine(bad));
    EXPECT_NE(reply.find("\"ok\":false"), std::string::npos) << reply;
  }
  EXPECT_FALSE(fs::exists(tunnels() / "tvevil"));

  // Removing what the service never made changes nothing.
  ASSERT_FALSE(sh(inClient("ip link add tvforeign type veth peer name tvforeign2")).error);
  const auto before = sh("ls -lR " + tunnels().string()).output;
  EXPECT_EQ(request(R"({"v":1,"op":"tunnel.remove","name":"tvforeign","type":"openvpn"})"), "{\"v\":1,\"ok\":true}\n");
  EXPECT_EQ(sh("ls -lR " + tunnels().string()).output, before);
  EXPECT_FALSE(sh(inClient("ip link show tvforeign")).error) << "a foreign interface is left alone";
  EXPECT_EQ(state("tvforeign", "openvpn"), "missing");
  EXPECT_EQ(state("tvwork", "wireguard"), "missing") << "another type by the same name is not this tunnel";

  ASSERT_EQ(request(R"({"v":1,"op":"tunnel.remove","name":"tvwork","type":"openvpn"})"), "{\"v\":1,\"ok\":true}\n");
  EXPECT_FALSE(fs::exists(tunnels() / "tvwork"));
  EXPECT_EQ(state("tvwork", "openvpn"), "missing");
  EXPECT_EQ(allCommandLines().find((tunnels() / "tvwork").string()), std::string::npos) << "openvpn was stopped";
}

// Under the lock a tunnel the service made passes under its own interface
// name ("work" matches none of the tunnel patterns): made while locked, it
// comes up through the lock and carries traffic; an interface of anyone
// else, even one whose name starts the same, stays blocked; once removed,
// its name is refused again.
TEST_F(TunnelNetns, ServiceTunnelPassesTheLockUnderItsOwnName) {
  ASSERT_FALSE(sh("command -v openvpn && command -v python3 && command -v nft").error)
      << "openvpn, python3 or nft is not installed: this lane exists to run them";
  const fs::path pki = dir / "pki";
  ASSERT_NO_FATAL_FAILURE(startOpenVPNServer(pki));
  const pid_t web = startInServer({"python3", "-m", "http.server", "8080", "--bind", "0.0.0.0"}, dir / "web.log");
  // A second link whose client end is foreign and named like the tunnel.
  const std::string id = std::to_string(::getpid() % 100000);
  auto linked = sh("ip link add work2 netns " + c_ + " type veth peer name tvf" + id + " netns " + s_ + " && " +
                   inClient("ip addr add 198.51.100.2/24 dev work2") + " && " +
                   inServer("ip addr add 198.51.100.1/24 dev tvf" + id) + " && " + inClient("ip link set work2 up") +
                   " && " + inServer("ip link set tvf" + id + " up"));
  ASSERT_FALSE(linked.error) << linked.output;
  startService();
  bool served = false;
  for (int i = 0; i < 50 && !served; ++i) {
    served = reaches("198.51.100.1", 8080);
    if (!served) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(served) << "the foreign link works before the lock";

  ASSERT_EQ(request(R"({"v":1,"op":"lock","policy":{"endpoints":[{"host":"192.0.2.1","port":1194,"proto":"udp"}],)"
                    R"("allowLAN":false,"allowDNS":false,"strict":true}})"),
            "{\"v\":1,\"ok\":true}\n");
  EXPECT_FALSE(reaches("198.51.100.1", 8080)) << "the lock holds";
  ASSERT_EQ(request(applyLine(openVPNSpec("work", pki))), "{\"v\":1,\"ok\":true}\n") << read(dir / "helper.log");
  ASSERT_EQ(request(R"({"v":1,"op":"tunnel.up","name":"work","type":"openvpn"})"), "{\"v\":1,\"ok\":true}\n");
  ASSERT_TRUE(waitState("work", "openvpn", "up", 30s)) << read(tunnels() / "work/tunnel.log");
  bool through = false;
  for (int i = 0; i < 30 && !through; ++i) {
    through = reaches("10.99.0.1", 8080);
    if (!through) std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(through) << "traffic on the service's tunnel passes the lock\n"
                       << sh(inClient("nft list ruleset")).output;
  EXPECT_FALSE(reaches("198.51.100.1", 8080)) << "a foreign interface named work2 stays blocked";

  ASSERT_EQ(request(R"({"v":1,"op":"tunnel.remove","name":"work","type":"openvpn"})"), "{\"v\":1,\"ok\":true}\n");
  const std::string rules = sh(inClient("nft list table inet telvix")).output;
  EXPECT_NE(rules.find("policy drop"), std::string::npos) << "still locked";
  EXPECT_EQ(rules.find("\"work\""), std::string::npos) << rules;
  ::kill(web, SIGKILL);
  ::waitpid(web, nullptr, 0);
}

TEST_F(TunnelNetns, WireGuardThroughWireguardGo) {
  ASSERT_FALSE(sh("command -v wireguard-go && command -v wg").error)
      << "wireguard-go or wg is not installed: this lane exists to run them";
  // The server does not know the client yet: it answers no handshake.
  ipc::TunnelSpec spec;
  ASSERT_NO_FATAL_FAILURE(startWireGuardServer(spec, false));
  const std::string clientKey = spec.Secrets["wg_private"];
  startService();
  ASSERT_EQ(request(applyLine(spec)), "{\"v\":1,\"ok\":true}\n") << read(dir / "helper.log");
  // The server does not answer yet: a request to come up waits for an
  // answer and fails without one, leaving the interface up to go on
  // shaking hands; the tunnel counts as down meanwhile.
  const std::string unanswered = request(R"({"v":1,"op":"tunnel.up","name":"tvwg","type":"wireguard"})");
  EXPECT_NE(unanswered.find("no answer from the WireGuard server 192.0.2.1:51820 within 15 s"), std::string::npos)
      << unanswered << read(dir / "helper.log") << read(tunnels() / "tvwg/tunnel.log");
  EXPECT_EQ(state("tvwg", "wireguard"), "down");
  EXPECT_FALSE(sh(inClient("ip link show tvwg up | grep -q UP")).error) << "the interface is up";
  const std::string connecting = read(tunnels() / "tvwg/pid");
  // Once the server knows the client, the request returns as soon as the
  // handshake is done, and the interface was not made anew.
  ASSERT_FALSE(sh(inServer("wg set tvwgs peer " + publicKey(clientKey) + " allowed-ips 10.98.0.2/32")).error);
  ASSERT_EQ(request(R"({"v":1,"op":"tunnel.up","name":"tvwg","type":"wireguard"})"), "{\"v\":1,\"ok\":true}\n")
      << read(dir / "helper.log");
  EXPECT_EQ(read(tunnels() / "tvwg/pid"), connecting) << "a connecting WireGuard tunnel is left alone";
  EXPECT_EQ(state("tvwg", "wireguard"), "up");
  // A handshake with the peer: keys, endpoint and routes are right.
  bool shook = false;
  for (int i = 0; i < 50 && !shook; ++i) {
    const std::string out = sh(inClient("wg show tvwg latest-handshakes")).output;
    shook = out.find('\t') != std::string::npos && out.find("\t0\n") == std::string::npos;
    if (!shook) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(shook) << sh(inClient("wg show tvwg")).output;
  EXPECT_FALSE(sh(inClient("ip route show 10.98.0.0/24 dev tvwg | grep -q 10.98")).error);
  EXPECT_EQ(allCommandLines().find(clientKey), std::string::npos);
  EXPECT_EQ(filesHolding(dir.path(), clientKey, {"wg.conf"}), std::vector<std::string>{});

  ASSERT_EQ(request(R"({"v":1,"op":"tunnel.down","name":"tvwg","type":"wireguard"})"), "{\"v\":1,\"ok\":true}\n");
  EXPECT_EQ(state("tvwg", "wireguard"), "down");
  EXPECT_TRUE(sh(inClient("ip link show tvwg")).error) << "the interface is gone";
  ASSERT_EQ(request(R"({"v":1,"op":"tunnel.remove","name":"tvwg","type":"wireguard"})"), "{\"v\":1,\"ok\":true}\n");
  EXPECT_EQ(state("tvwg", "wireguard"), "missing");
}

// A change to a running tunnel that cannot come up here (IPv6 only, on a
// host with IPv6 off) leaves the user with the tunnel they had: the answer
// says what failed and that the previous settings run again, the files are
// the previous ones and traffic passes through the tunnel again.
TEST_F(TunnelNetns, AFailedChangeOfARunningTunnelBringsTheOldOneBack) {
  ASSERT_FALSE(sh("command -v wireguard-go && command -v wg && command -v python3").error)
      << "wireguard-go, wg or python3 is not installed: this lane exists to run them";
  ASSERT_FALSE(sh(inClient("sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1")).error);
  ipc::TunnelSpec spec;
  ASSERT_NO_FATAL_FAILURE(startWireGuardServer(spec, true));
  const pid_t web = startInServer({"python3", "-m", "http.server", "8080", "--bind", "10.98.0.1"}, dir / "web.log");
  startService();
  ASSERT_EQ(request(applyLine(spec)), "{\"v\":1,\"ok\":true}\n") << read(dir / "helper.log");
  ASSERT_EQ(request(R"({"v":1,"op":"tunnel.up","name":"tvwg","type":"wireguard"})"), "{\"v\":1,\"ok\":true}\n")
      << read(dir / "helper.log");
  ASSERT_TRUE(reachesSoon("10.98.0.1", 8080)) << "the tunnel carries traffic before the change";
  const std::string conf = read(tunnels() / "tvwg/wg.conf");
  const std::string iface = read(tunnels() / "tvwg/interface");

  auto v6only = spec;
  v6only.WireGuard->Addresses = {"fd00:98::2/64"};
  v6only.WireGuard->AllowedIPs = {"fd00:98::/64"};
  const std::string reply = request(applyLine(v6only));
  EXPECT_NE(reply.find("\"ok\":false"), std::string::npos) << reply;
  EXPECT_NE(reply.find("the new settings of tunnel tvwg did not come up: ip address: "), std::string::npos) << reply;
  EXPECT_NE(reply.find("IPv6 is disabled"), std::string::npos) << "what failed: " << reply;
  EXPECT_NE(reply.find("the previous settings are back and the tunnel runs with them again"), std::string::npos)
      << reply << read(dir / "helper.log");
  EXPECT_EQ(read(tunnels() / "tvwg/wg.conf"), conf);
  EXPECT_EQ(read(tunnels() / "tvwg/interface"), iface);
  EXPECT_TRUE(reachesSoon("10.98.0.1", 8080))
      << "the old tunnel carries traffic again\n"
      << sh(inClient("wg show tvwg")).output << sh(inClient("ip address show tvwg")).output;
  EXPECT_TRUE(waitState("tvwg", "wireguard", "up", 20s));
  ::kill(web, SIGKILL);
  ::waitpid(web, nullptr, 0);
}

// A full tunnel on a host with strict reverse-path filtering (the default
// of many distributions), to a server reached through the default route:
// the server's answers come in on the link while the route back to it is
// the tunnel. The tunnel connects and carries traffic all the same.
TEST_F(TunnelNetns, FullTunnelUnderStrictReversePathFiltering) {
  ASSERT_FALSE(sh("command -v wireguard-go && command -v wg && command -v python3").error)
      << "wireguard-go, wg or python3 is not installed: this lane exists to run them";
  auto r = sh(inServer("ip addr add 203.0.113.1/32 dev lo") + " && " + inClient("ip route add default via 192.0.2.1") +
              " && " + inClient("sysctl -qw net.ipv4.conf.all.rp_filter=1 net.ipv4.conf.default.rp_filter=1"));
  ASSERT_FALSE(r.error) << r.output;
  ipc::TunnelSpec spec;
  ASSERT_NO_FATAL_FAILURE(startWireGuardServer(spec, true));
  spec.WireGuard->Endpoint.Host = "203.0.113.1";
  spec.WireGuard->AllowedIPs = {"0.0.0.0/0"};
  const pid_t web = startInServer({"python3", "-m", "http.server", "8080", "--bind", "10.98.0.1"}, dir / "web.log");
  startService();
  ASSERT_EQ(request(applyLine(spec)), "{\"v\":1,\"ok\":true}\n") << read(dir / "helper.log");
  const std::string up = request(R"({"v":1,"op":"tunnel.up","name":"tvwg","type":"wireguard"})");
  EXPECT_EQ(up, "{\"v\":1,\"ok\":true}\n") << sh(inClient("wg show tvwg")).output;
  EXPECT_TRUE(reachesSoon("10.98.0.1", 8080))
      << "traffic through the full tunnel\n"
      << sh(inClient("wg show tvwg")).output << sh(inClient("ip rule; ip route show table all")).output;
  ASSERT_EQ(request(R"({"v":1,"op":"tunnel.down","name":"tvwg","type":"wireguard"})"), "{\"v\":1,\"ok\":true}\n");
  EXPECT_EQ(sh(inClient("nft list tables")).output.find("tvwg"), std::string::npos) << "its rules went with it";
  ::kill(web, SIGKILL);
  ::waitpid(web, nullptr, 0);
}

// The tunnel's DNS servers go to the system's resolver for its interface
// while it runs and leave with it: systemd-resolved through resolvectl
// where it answers, else resolvconf.
TEST_F(TunnelNetns, TunnelDNSIsHandedToTheResolverWhileItRuns) {
  ASSERT_FALSE(sh("command -v wireguard-go && command -v wg").error)
      << "wireguard-go or wg is not installed: this lane exists to run them";
  const testsupport::ScopedEnv path("PATH", resolverStandIns().string() + ":" + base::getEnv("PATH"));
  const fs::path calls = resolverCalls();
  ipc::TunnelSpec spec;
  ASSERT_NO_FATAL_FAILURE(startWireGuardServer(spec, true));
  spec.WireGuard->DNS = {"10.98.0.1", "corp.example"};
  startService();
  ASSERT_EQ(request(applyLine(spec)), "{\"v\":1,\"ok\":true}\n") << read(dir / "helper.log");

  struct Round {
    const char* resolver;
    bool resolvedRuns;
    const char* whileUp;
    const char* afterDown;
  };
  const Round rounds[] = {
      {"systemd-resolved", true, "resolvectl dns tvwg 10.98.0.1\nresolvectl domain tvwg ~. corp.example\n",
       "resolvectl revert tvwg\n"},
      {"resolvconf", false, "resolvconf -a tvwg -m 0 -x\nnameserver 10.98.0.1\nsearch corp.example\n",
       "resolvconf -d tvwg -f\n"},
  };
  for (const auto& r : rounds) {
    SCOPED_TRACE(r.resolver);
    if (!r.resolvedRuns) {
      ASSERT_TRUE(base::writeFileAtomic(resolvedOff(), ""));
    }
    fs::remove(calls);
    ASSERT_EQ(request(R"({"v":1,"op":"tunnel.up","name":"tvwg","type":"wireguard"})"), "{\"v\":1,\"ok\":true}\n")
        << read(dir / "helper.log");
    EXPECT_EQ(read(calls), r.whileUp);
    fs::remove(calls);
    ASSERT_EQ(request(R"({"v":1,"op":"tunnel.down","name":"tvwg","type":"wireguard"})"), "{\"v\":1,\"ok\":true}\n");
    EXPECT_EQ(read(calls), r.afterDown);
  }
  EXPECT_NE(read(dir / "helper.log").find("tunnel DNS set through resolvconf"), std::string::npos);
}

// The DNS servers an OpenVPN server pushes go to the system's resolver for
// the tunnel's device once it is up, and leave when it goes down.
TEST_F(TunnelNetns, PushedOpenVPNDNSIsHandedToTheResolver) {
  ASSERT_FALSE(sh("command -v openvpn").error) << "openvpn is not installed: this lane exists to run it";
  const testsupport::ScopedEnv path("PATH", resolverStandIns().string() + ":" + base::getEnv("PATH"));
  const fs::path pki = dir / "pki";
  ASSERT_NO_FATAL_FAILURE(
      startOpenVPNServer(pki, {"--push", "dhcp-option DNS 10.99.0.1", "--push", "dhcp-option DOMAIN corp.example"}));
  startService();
  ASSERT_EQ(request(applyLine(openVPNSpec("tvwork", pki))), "{\"v\":1,\"ok\":true}\n") << read(dir / "helper.log");
  ASSERT_EQ(request(R"({"v":1,"op":"tunnel.up","name":"tvwork","type":"openvpn"})"), "{\"v\":1,\"ok\":true}\n")
      << read(tunnels() / "tvwork/tunnel.log");
  EXPECT_EQ(read(resolverCalls()), "resolvectl dns tvwork 10.99.0.1\nresolvectl domain tvwork ~. corp.example\n")
      << read(dir / "helper.log") << read(tunnels() / "tvwork/tunnel.log");
  fs::remove(resolverCalls());
  ASSERT_EQ(request(R"({"v":1,"op":"tunnel.down","name":"tvwork","type":"openvpn"})"), "{\"v\":1,\"ok\":true}\n");
  EXPECT_EQ(read(resolverCalls()), "resolvectl revert tvwork\n");
}

}  // namespace
