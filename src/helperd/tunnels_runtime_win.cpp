// windows.h first: the other Win32 headers depend on it.
// clang-format off
#include <algorithm>
#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>
// clang-format on

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/text.h"
#include "base/win.h"
#include "base/winsock.h"
#include "helperd/firewall.h"
#include "helperd/sc_handle_win.h"
#include "helperd/tunnels_win.h"
#include "helperd/wfp_win.h"
#include "vpnrules/tunnel_probe.h"

namespace helperd::win {

namespace {

// Reads the calling thread's last-error value, so call it straight after the Win32 call that
// failed; another API call in between can replace the code.
base::Error lastError(const std::string& what) {
  return base::Error(what + ": " + base::win::errorText(GetLastError()));
}

// How long a runtime may take to start or stop a tunnel, or to install one.
constexpr auto kServiceWait = std::chrono::seconds(30);
constexpr auto kProgramWait = std::chrono::seconds(60);

// The start, stop, pause and continue transitions all become Pending, and so does a service that
// is fully paused.
ServiceState stateOf(DWORD s) {
  switch (s) {
    case SERVICE_STOPPED:
      return ServiceState::Stopped;
    case SERVICE_RUNNING:
      return ServiceState::Running;
    default:
      return ServiceState::Pending;
  }
}

// Has no fields: each service method opens its own handle through open() with just the access
// rights it needs, so nothing about a service is remembered from one call to the next.
class RealRuntime final : public TunnelRuntime {
 public:
  base::Result<ServiceState> Query(const std::string& service) override {
    auto svc = open(service, SERVICE_QUERY_STATUS);
    if (!svc) return base::fail(svc.error());
    // A missing service is a normal answer here, not an error; open() reports it as an empty
    // pointer.
    if (!*svc) return ServiceState::NotInstalled;
    SERVICE_STATUS s{};
    if (!QueryServiceStatus((*svc)->h, &s)) return base::fail(lastError("query service " + service));
    return stateOf(s.dwCurrentState);
  }

  // Returns the command line the service is registered with, or an empty optional when the service
  // does not exist.
  base::Result<std::optional<std::string>> Command(const std::string& service) override {
    auto svc = open(service, SERVICE_QUERY_CONFIG);
    if (!svc) return base::fail(svc.error());
    if (!*svc) return std::optional<std::string>{};
    DWORD needed = 0;
    // The first call passes no buffer and is expected to fail; it only fills in the number of
    // bytes needed, which covers the structure and the strings it points to.
    QueryServiceConfigW((*svc)->h, nullptr, 0, &needed);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed == 0 || needed > 65536) {
      return base::fail(lastError("query service configuration " + service));
    }
    // QUERY_SERVICE_CONFIGW holds pointers: the buffer is kept aligned.
    std::vector<std::uint64_t> buf((needed + 7) / 8);
    auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    if (!QueryServiceConfigW((*svc)->h, cfg, static_cast<DWORD>(buf.size() * 8), &needed)) {
      return base::fail(lastError("query service configuration " + service));
    }
    // lpBinaryPathName points into buf, so the text is converted to a string of its own before buf
    // is destroyed.
    return std::optional<std::string>{base::win::utf8(cfg->lpBinaryPathName)};
  }

  // Works in two stages: ask the manager to start the service, retrying while its database is
  // locked, then poll until the service reports running. A service that was already running counts
  // as success.
  base::Result<void> Start(const std::string& service) override {
    auto svc = open(service, SERVICE_START | SERVICE_QUERY_STATUS);
    if (!svc) return base::fail(svc.error());
    if (!*svc) return base::fail("start service " + service + ": it is not installed");
    // The database is locked for a moment while the manager itself starts
    // services (at boot); that passes.
    for (int attempt = 0;; ++attempt) {
      if (StartServiceW((*svc)->h, 0, nullptr) || GetLastError() == ERROR_SERVICE_ALREADY_RUNNING) break;
      // Only the locked database is retried. Attempts 0 to 49 each sleep 200 ms, so the request is
      // given up after about 10 seconds, on the 51st try.
      if (GetLastError() != ERROR_SERVICE_DATABASE_LOCKED || attempt >= 50) {
        return base::fail(lastError("start service " + service));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    SERVICE_STATUS s{};
    const auto deadline = std::chrono::steady_clock::now() + kServiceWait;
    // A stopped state on the first pass is not yet taken as a failure; the service gets one more
    // 100 ms interval before being stopped means that it started and exited.
    for (bool first = true;; first = false) {
      if (!QueryServiceStatus((*svc)->h, &s)) return base::fail(lastError("query service " + service));
      if (s.dwCurrentState == SERVICE_RUNNING) return base::ok();
      if (s.dwCurrentState == SERVICE_STOPPED && !first) {
        // ERROR_SERVICE_SPECIFIC_ERROR only says that the service set a code of its own, so in
        // that case the message shows dwServiceSpecificExitCode instead.
        return base::fail("start service " + service + ": it stopped (exit code " +
                          std::to_string(s.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR ? s.dwServiceSpecificExitCode
                                                                                           : s.dwWin32ExitCode) +
                          ")");
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        // The number in this text, and in the matching one in Stop, is written out by hand; change
        // both together with kServiceWait.
        return base::fail("start service " + service + ": it did not report running within 30 seconds");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // Returns ok only once the service is known to be stopped, or when it is missing or not active,
  // so stopping twice is harmless.
  base::Result<void> Stop(const std::string& service) override {
    auto svc = open(service, SERVICE_STOP | SERVICE_QUERY_STATUS);
    if (!svc) return base::fail(svc.error());
    if (!*svc) return base::ok();
    SERVICE_STATUS s{};
    if (!ControlService((*svc)->h, SERVICE_CONTROL_STOP, &s)) {
      const DWORD err = GetLastError();
      if (err == ERROR_SERVICE_NOT_ACTIVE) return base::ok();
      // A service that cannot accept the control right now, for instance because it is already
      // stopping, is not an error; the loop below waits for it to reach stopped.
      if (err != ERROR_SERVICE_CANNOT_ACCEPT_CTRL) {
        return base::fail("stop service " + service + ": " + base::win::errorText(err));
      }
    }
    const auto deadline = std::chrono::steady_clock::now() + kServiceWait;
    for (;;) {
      if (!QueryServiceStatus((*svc)->h, &s)) return base::fail(lastError("query service " + service));
      if (s.dwCurrentState == SERVICE_STOPPED) return base::ok();
      if (std::chrono::steady_clock::now() >= deadline) {
        return base::fail("stop service " + service + ": it did not stop within 30 seconds");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // Runs the program for its effect and drops the output on success. On failure the error names
  // the program, its first argument only, the cause and the trimmed output.
  base::Result<void> Run(const std::filesystem::path& program, const std::vector<std::string>& args) override {
    auto ctx = base::Context::background().withTimeout(kProgramWait);
    auto out = base::runProcess(ctx, base::utf8FromPath(program), args);
    if (!out.error) return base::ok();
    std::string text(base::trimSpace(out.output));
    // Keeps the error short: 600 bytes of output become the first 512 plus "...", 515 in all.
    if (text.size() > 512) text = text.substr(0, 512) + "...";
    return base::fail(base::Error(base::utf8FromPath(program.filename()) + " " + (args.empty() ? "" : args[0]) + ": " +
                                  out.error->message() + (text.empty() ? "" : ": " + text)));
  }

  // Like Run, but hands back the output, untrimmed, and allows 10 seconds rather than
  // kProgramWait.
  base::Result<std::string> Output(const std::filesystem::path& program,
                                   const std::vector<std::string>& args) override {
    auto ctx = base::Context::background().withTimeout(std::chrono::seconds(10));
    auto out = base::runProcess(ctx, base::utf8FromPath(program), args);
    if (!out.error) return out.output;
    std::string text(base::trimSpace(out.output));
    if (text.size() > 512) text = text.substr(0, 512) + "...";
    return base::fail(base::Error(base::utf8FromPath(program.filename()) + " " + (args.empty() ? "" : args[0]) + ": " +
                                  out.error->message() + (text.empty() ? "" : ": " + text)));
  }

  base::Result<void> Probe(const std::string& alias, const base::IPAddr& target) override {
    return vpnrules::sendTunnelProbe(alias, target);
  }

  // Lets the system choose: binding to port 0 on loopback assigns a free TCP port, which
  // getsockname then reads back. The caller receives the number, not the bound socket.
  base::Result<std::uint16_t> FreeLocalPort() override {
    using base::win::wsaError;
    if (!base::win::startWinsock()) return base::fail("find a free port on 127.0.0.1: Winsock is unavailable");
    base::win::Socket sock(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (sock.s == INVALID_SOCKET) return base::fail(wsaError("open socket"));
    // Zero-initialising leaves sin_port at 0, which is what asks bind for an automatic port.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    if (bind(sock.s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(sock.s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return base::fail(wsaError("find a free port on 127.0.0.1"));
    }
    // The port is stored in network byte order, so it is swapped to host order for the caller.
    return static_cast<std::uint16_t>(ntohs(a.sin_port));
  }

  base::Result<bool> OpenVPNAdapterUp() override {
    auto list = openVPNAdapters();
    if (!list) return base::fail(list.error());
    // With no matching adapter this is false; a failure to list adapters is returned as an error
    // instead.
    return std::any_of(list->begin(), list->end(), [](const auto& a) { return a.up; });
  }

  // Includes adapters that are down. A failed listing gives an empty result, the same as finding
  // none; OpenVPNAdapterUp keeps the two apart.
  std::vector<std::string> OpenVPNAdapters() override {
    std::vector<std::string> out;
    if (auto list = openVPNAdapters()) {
      for (const auto& a : *list) out.push_back(a.name);
    }
    return out;
  }

 private:
  struct Adapter {
    std::string name;
    bool up = false;
  };
  // OpenVPN's adapters (friendly name beginning with "openvpn", or a
  // description naming "openvpn" or "tap-windows"), named as the lock names
  // interfaces (see InterfaceIndexName), and whether each is up.
  base::Result<std::vector<Adapter>> openVPNAdapters() {
    ULONG size = 16384;
    std::vector<std::uint64_t> buf;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    // Each overflow writes the required size back into size and the next pass allocates that much.
    // The list can grow between calls, hence up to four tries.
    for (int call = 0; call < 4 && rc == ERROR_BUFFER_OVERFLOW; ++call) {
      buf.assign((size + 7) / 8, 0);
      rc = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    }
    std::vector<Adapter> out;
    // ERROR_NO_DATA means that there are no adapters to report, so the result is an empty list.
    if (rc == ERROR_NO_DATA) return out;
    if (rc == ERROR_BUFFER_OVERFLOW) return base::fail("adapter list keeps growing");
    if (rc != ERROR_SUCCESS) return base::fail("list adapters: " + base::win::errorText(rc));
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
      const std::string name = base::win::utf8(a->FriendlyName);
      // Folded copies serve only for matching; the name that is returned keeps its original case.
      const std::string friendly = base::foldCase(name);
      const std::string description = base::foldCase(base::win::utf8(a->Description));
      if (friendly.starts_with("openvpn") || description.find("openvpn") != std::string::npos ||
          description.find("tap-windows") != std::string::npos) {
        // A friendly name that validInterfaceName rejects is replaced by one built from the
        // interface index.
        out.push_back(
            {validInterfaceName(name) ? name : wfp::InterfaceIndexName(a->IfIndex), a->OperStatus == IfOperStatusUp});
      }
    }
    return out;
  }

  // The service, or none when it does not exist.
  base::Result<std::unique_ptr<ScHandle>> open(const std::string& service, DWORD access) {
    // The API reads the name up to the first NUL, so "a\0b" would open service "a" instead.
    if (service.find('\0') != std::string::npos) return base::fail("invalid service name");
    ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (scm.h == nullptr) return base::fail(lastError("open service manager"));
    SC_HANDLE svc = OpenServiceW(scm.h, base::win::wide(service).c_str(), access);
    if (svc == nullptr) {
      if (GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) return std::unique_ptr<ScHandle>{};
      return base::fail(lastError("open service " + service));
    }
    return std::make_unique<ScHandle>(svc);
  }
};

}  // namespace

// RealRuntime is local to this source, so callers get it from here and use it through the
// TunnelRuntime interface.
std::shared_ptr<TunnelRuntime> NewTunnelRuntime() {
  return std::make_shared<RealRuntime>();
}

}  // namespace helperd::win
