// The service program as systemd and a careless administrator meet it:
// each run in a network namespace of its own (or of the first run), so
// the rules it puts in force are not the machine's. Needs root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>

#include "base/fs.h"
#include "base/process.h"
#include "helperd/store.h"
#include "support/build_dir.h"
#include "support/netns_linux.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;

namespace helperd {
namespace {

std::string helperProgram() {
  return (testsupport::buildDir() / "src/helperd/telvix-helper").string();
}

using testsupport::sh;

class ServiceNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testsupport::runningAsRoot());
    notify_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (dir / "notify").string();
    std::memcpy(addr.sun_path, path.data(), path.size());
    ASSERT_EQ(::bind(notify_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  void TearDown() override {
    for (const pid_t pid : pids_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (notify_ >= 0) ::close(notify_);
  }

  // Starts `telvix-helper run` with its files in the test's folder, as
  // systemd does (NOTIFY_SOCKET set), in a new network namespace or in the
  // one of `joinPid`. Its standard error goes to `log`.
  pid_t start(const std::string& lockFile, const std::string& log, pid_t joinPid = 0) {
    std::vector<std::string> args;
    if (joinPid == 0) {
      args = {"/usr/bin/unshare", "-n"};
    } else {
      args = {"/usr/bin/nsenter", "--net=/proc/" + std::to_string(joinPid) + "/ns/net"};
    }
    for (const std::string& a : {helperProgram(), std::string("run"), std::string("--socket"), socket(),
                                 std::string("--settings"), (dir / "helper.json").string(), std::string("--lock-file"),
                                 lockFile, std::string("--tunnels"), (dir / "tunnels").string()}) {
      args.push_back(a);
    }
    const std::string env = "NOTIFY_SOCKET=" + (dir / "notify").string();
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    char* envp[] = {const_cast<char*>(env.c_str()), const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), nullptr};
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      ::dup2(out, 2);
      ::execve(argv[0], argv.data(), envp);
      ::_exit(101);
    }
    pids_.push_back(pid);
    return pid;
  }

  // The next notification, or "(nothing)" after `limit`.
  std::string notification(std::chrono::milliseconds limit = 10s) {
    pollfd p{notify_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return "(nothing)";
    char buf[512];
    const ssize_t n = ::recv(notify_, buf, sizeof buf, 0);
    return n < 0 ? "(error)" : std::string(buf, static_cast<std::size_t>(n));
  }

  // The exit status of `pid` once it ends within `limit`; -1 when it runs on.
  int exitStatus(pid_t pid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        std::erase(pids_, pid);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() > until) return -1;
      std::this_thread::sleep_for(20ms);
    }
  }

  bool tableInForce(pid_t pid) {
    return !sh("nsenter --net=/proc/" + std::to_string(pid) + "/ns/net nft list table inet telvix >/dev/null 2>&1")
                .error;
  }

  std::string socket() { return (dir / "run/helper.sock").string(); }

  // One exchange over the service's socket, as root.
  std::string request(const std::string& line) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = socket();
    std::memcpy(addr.sun_path, path.data(), path.size());
    std::string out;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
      char buf[4096];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
  }

  std::string rules(pid_t pid) {
    return sh("nsenter --net=/proc/" + std::to_string(pid) + "/ns/net nft list table inet telvix").output;
  }

  testsupport::TempDir dir;
  int notify_ = -1;
  std::vector<pid_t> pids_;
};

// Ready means restored: by the time systemd hears READY=1 (and lets the
// network come up) the saved strict lock is in force again; stopping is
// announced too.
TEST_F(ServiceNetns, ReadyOnlyOnceTheSavedLockIsInForce) {
  LockPlan saved;
  saved.Strict = true;
  saved.Endpoints = {netlock::ResolvedEndpoint{*base::parseIPPrefix("203.0.113.1/32"), 1194, "udp"}};
  const auto lockFile = dir / "lock.json";
  ASSERT_TRUE(NewFileLockStore(lockFile)->Save(saved));

  const pid_t helper = start(lockFile.string(), (dir / "helper.log").string());
  const std::string ready = notification();
  const bool inForce = tableInForce(helper);
  EXPECT_EQ(ready, "READY=1\nSTATUS=Serving") << base::readFile(dir / "helper.log").value_or("");
  EXPECT_TRUE(inForce) << "READY=1 came before the saved lock was back";

  ::kill(helper, SIGTERM);
  EXPECT_EQ(notification(), "STOPPING=1");
  EXPECT_EQ(exitStatus(helper, 10s), 0) << base::readFile(dir / "helper.log").value_or("");
}

// A second `run` on the same socket stops with a clear word and changes
// nothing: the first keeps its socket and its rules (the second had a
// different lock saved and would have put it in force), and still serves.
TEST_F(ServiceNetns, SecondRunLeavesTheFirstAlone) {
  LockPlan first;
  first.Endpoints = {netlock::ResolvedEndpoint{*base::parseIPPrefix("203.0.113.1/32"), 1194, "udp"}};
  LockPlan other;
  other.Strict = true;
  other.Endpoints = {netlock::ResolvedEndpoint{*base::parseIPPrefix("198.51.100.7/32"), 443, "tcp"}};
  ASSERT_TRUE(NewFileLockStore(dir / "first.json")->Save(first));
  ASSERT_TRUE(NewFileLockStore(dir / "second.json")->Save(other));

  const pid_t running = start((dir / "first.json").string(), (dir / "first.log").string());
  ASSERT_EQ(notification(), "READY=1\nSTATUS=Serving") << base::readFile(dir / "first.log").value_or("");
  const std::string before = rules(running);
  ASSERT_NE(before.find("203.0.113.1"), std::string::npos) << before;

  const pid_t second = start((dir / "second.json").string(), (dir / "second.log").string(), running);
  EXPECT_EQ(exitStatus(second, 5s), 1) << "the second run did not stop";
  const std::string log = base::readFile(dir / "second.log").value_or("");
  EXPECT_NE(log.find("another telvix-helper is already serving " + socket() + " (process " + std::to_string(running) +
                     "); stop it first"),
            std::string::npos)
      << log;
  EXPECT_EQ(notification(200ms), "(nothing)") << "the second run reported ready";
  EXPECT_EQ(rules(running), before) << "the second run changed the rules";
  EXPECT_EQ(request("{\"v\":1,\"op\":\"heartbeat\"}\n"), "{\"v\":1,\"ok\":true}\n");

  ::kill(running, SIGTERM);
  EXPECT_EQ(exitStatus(running, 10s), 0);
  EXPECT_FALSE(std::filesystem::exists(socket())) << "the service's own socket is removed at stop";
}

// Requests as the program sends them, each secret with a part that appears
// nowhere else.
constexpr const char* kWireGuardApply =
    R"({"v":1,"op":"tunnel.apply","tunnel":{"name":"wg-home","type":"wireguard","wireguard":{)"
    R"("addresses":["10.8.0.2/32"],"peerPublicKey":"UGVlclB1YmxpY0tleU5vdFNlY3JldFRlbHZpeDAwMDA=",)"
    R"("endpoint":{"host":"198.51.100.7","port":51820,"proto":"udp"},"allowedIPs":["0.0.0.0/0"]},)"
    R"("secrets":{"wg_private":"V2dQcml2YXRlS2V5TWFya2VyVGVsdml4U2VjcmV0MDA=",)"
    R"("wg_psk":"V2dQcmVzaGFyZWRLZXlNYXJrZXJUZWx2aXhTZWNyZXQ="}}})"
    "\n";
constexpr const char* kOpenVPNApply =
    R"({"v":1,"op":"tunnel.apply","tunnel":{"name":"work","type":"openvpn","username":"alice","openvpn":{)"
    R"("proto":"udp","remotes":[{"host":"192.0.2.1","port":1194,"proto":"udp"}],"needsUserPass":true},)"
    R"("secrets":{"password":"PasswordMarker-TelvixSecret-1",)"
    R"("ovpn_ca_cert":"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",)"
    R"("ovpn_client_key":"-----BEGIN PRIVATE KEY-----\n)"
    R"(Q2xpZW50S2V5TWFya2VyVGVsdml4U2VjcmV0Qm9keTBDbGllbnRLZXlNYXJrZXJUZWx2aXhTZWNyZXRCb2R5MA==\n)"
    R"(-----END PRIVATE KEY-----\n"}}})"
    "\n";
constexpr const char* kMachineCert =
    R"({"v":1,"op":"cert.import_machine","cert":{"pkcs12":"UGtjczEyTWFya2VyVGVsdml4U2VjcmV0Qnl0ZXMwMDA=",)"
    R"("passphrase":"PassphraseMarker-TelvixSecret-2"}})"
    "\n";
constexpr const char* kSecretParts[] = {
    "V2dQcml2YXRlS2V5TWFya2Vy",      // WireGuard private key, as sent
    "WgPrivateKeyMarkerTelvix",      // and as bytes
    "V2dQcmVzaGFyZWRLZXlNYXJr",      // pre-shared key
    "PasswordMarker-Telvix",         // OpenVPN password
    "Q2xpZW50S2V5TWFya2VyVGVsdml4",  // OpenVPN client key
    "UGtjczEyTWFya2VyVGVsdml4",      // machine certificate, as sent
    "Pkcs12MarkerTelvix",            // and decoded
    "PassphraseMarker-Telvix",       // its passphrase
};

// Each secret part found in the writable memory of process `pid` (heap,
// stacks, data), with how often.
std::map<std::string, int> secretsInMemory(pid_t pid) {
  std::map<std::string, int> found;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  const int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0) return {{"(cannot read the process's memory)", 1}};
  std::vector<char> buf(1 << 20);
  constexpr std::size_t overlap = 64;
  for (std::string line; std::getline(maps, line);) {
    unsigned long long from = 0, to = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%llx-%llx %4s", &from, &to, perms) != 3) continue;
    // Readable and writable mappings only; the sanitizer's shadow regions
    // (terabytes reserved) hold no data of the program's.
    if (perms[0] != 'r' || perms[1] != 'w' || to - from > (1ull << 32)) continue;
    for (unsigned long long at = from; at < to;) {
      const std::size_t want = static_cast<std::size_t>(std::min<unsigned long long>(buf.size(), to - at));
      const ssize_t n = ::pread(mem, buf.data(), want, static_cast<off_t>(at));
      if (n <= 0) break;
      for (const char* part : kSecretParts) {
        const std::size_t len = std::strlen(part);
        for (const char* p = buf.data();
             (p = static_cast<const char*>(::memmem(p, buf.data() + n - p, part, len))) != nullptr; p += len) {
          ++found[part];
        }
      }
      if (static_cast<std::size_t>(n) < want || at + static_cast<unsigned long long>(n) >= to) break;
      at += static_cast<unsigned long long>(n) - overlap;
    }
  }
  ::close(mem);
  return found;
}

// Secrets that reach the service (tunnel keys, a password, a machine
// certificate and its passphrase) leave no copy in its memory once the
// request has been answered, whether it succeeded or not.
TEST_F(ServiceNetns, SecretsLeaveNoCopyInTheServiceMemory) {
  const pid_t helper = start((dir / "lock.json").string(), (dir / "helper.log").string());
  ASSERT_EQ(notification(), "READY=1\nSTATUS=Serving") << base::readFile(dir / "helper.log").value_or("");
  EXPECT_EQ(request(kWireGuardApply), "{\"v\":1,\"ok\":true}\n");
  EXPECT_EQ(request(kOpenVPNApply), "{\"v\":1,\"ok\":true}\n");
  EXPECT_NE(request(kMachineCert).find("\"ok\":false"), std::string::npos) << "no PKCS #12: refused";
  EXPECT_NE(base::readFile(dir / "tunnels/work/auth.txt").value_or("").find("PasswordMarker"), std::string::npos)
      << "the secrets did reach the service";
  const auto found = secretsInMemory(helper);
  for (const auto& [part, count] : found) ADD_FAILURE() << count << " copies of " << part << " in the service";
}

}  // namespace
}  // namespace helperd
