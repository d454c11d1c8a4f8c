// windows.h first: the other Win32 headers depend on it.
// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "base/text.h"
#include "base/win.h"
#include "helper/dialer.h"
#include "helper/win_token.h"

namespace helper {

namespace {

constexpr std::string_view kLocalSystemSID = "S-1-5-18";
constexpr std::string_view kAdministratorsSID = "S-1-5-32-544";

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE v) : h(v) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  HANDLE release() { return std::exchange(h, nullptr); }
};

// An overlapped pipe handle. Every read or write waits on its own completion
// and on the close event, so close() from another thread ends it at once;
// the handle is closed when the last user lets go.
class PipeConn final : public Conn {
 public:
  PipeConn(HANDLE pipe, HANDLE closed) : pipe_(pipe), closed_(closed) {}
  ~PipeConn() override {
    CloseHandle(pipe_);
    CloseHandle(closed_);
  }

  base::Result<std::size_t> read(char* buf, std::size_t len) override { return io(true, buf, len); }
  base::Result<std::size_t> write(const char* buf, std::size_t len) override {
    return io(false, const_cast<char*>(buf), len);
  }
  void close() override { SetEvent(closed_); }

 private:
  base::Result<std::size_t> io(bool reading, char* buf, std::size_t len) {
    const char* what = reading ? "read: " : "write: ";
    if (WaitForSingleObject(closed_, 0) == WAIT_OBJECT_0) {
      if (reading) return std::size_t{0};
      return base::fail(std::string(what) + "connection closed");
    }
    Handle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (done.h == nullptr) return base::fail(what + base::win::errorText(GetLastError()));
    OVERLAPPED ov{};
    ov.hEvent = done.h;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(len, 1u << 30));
    BOOL ok = reading ? ReadFile(pipe_, buf, want, nullptr, &ov) : WriteFile(pipe_, buf, want, nullptr, &ov);
    DWORD err = ok ? ERROR_SUCCESS : GetLastError();
    DWORD n = 0;
    if (ok || err == ERROR_IO_PENDING) {
      if (!ok) {
        HANDLE waits[2] = {done.h, closed_};
        if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) CancelIoEx(pipe_, &ov);
      }
      ok = GetOverlappedResult(pipe_, &ov, &n, TRUE);
      err = ok ? ERROR_SUCCESS : GetLastError();
    }
    if (ok || (reading && err == ERROR_MORE_DATA)) return static_cast<std::size_t>(n);
    if (reading && (err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED || err == ERROR_OPERATION_ABORTED)) {
      return std::size_t{0};
    }
    return base::fail(what + base::win::errorText(err));
  }

  HANDLE pipe_;
  HANDLE closed_;
};

std::string sidText(PSID sid) {
  wchar_t* text = nullptr;
  if (sid == nullptr || !ConvertSidToStringSidW(sid, &text) || text == nullptr) return {};
  std::string out = base::win::utf8(text);
  LocalFree(text);
  return out;
}

// Who the process serving the pipe runs as.
struct ServerToken {
  std::string user;
  // Elevated, with the Administrators group in force: what an elevated
  // console gives "telvix-helper run", and what no process without
  // administrative rights can obtain.
  bool elevatedAdmin = false;
};

bool elevatedAdministrator(HANDLE token) {
  TOKEN_ELEVATION elevation{};
  DWORD n = 0;
  if (!GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &n) || !elevation.TokenIsElevated) {
    return false;
  }
  n = 0;
  GetTokenInformation(token, TokenGroups, nullptr, 0, &n);
  if (n == 0) return false;
  std::vector<unsigned char> buf(n);
  if (!GetTokenInformation(token, TokenGroups, buf.data(), n, &n)) return false;
  const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buf.data());
  for (DWORD i = 0; i < groups->GroupCount; ++i) {
    const SID_AND_ATTRIBUTES& g = groups->Groups[i];
    if ((g.Attributes & SE_GROUP_ENABLED) != 0 && (g.Attributes & SE_GROUP_USE_FOR_DENY_ONLY) == 0 &&
        sidText(g.Sid) == kAdministratorsSID) {
      return true;
    }
  }
  return false;
}

base::Result<ServerToken> serverProcessToken(HANDLE pipe) {
  ULONG pid = 0;
  if (!GetNamedPipeServerProcessId(pipe, &pid)) return base::fail(base::win::errorText(GetLastError()));
  Handle proc(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (proc.h == nullptr) return base::fail(base::win::errorText(GetLastError()));
  HANDLE tok = nullptr;
  if (!OpenProcessToken(proc.h, TOKEN_QUERY, &tok)) return base::fail(base::win::errorText(GetLastError()));
  Handle token(tok);
  auto user = win::tokenUserSID(token.h);
  if (!user) return base::fail(user.error());
  return ServerToken{*user, elevatedAdministrator(token.h)};
}

// The owner recorded in the pipe object's security descriptor.
base::Result<std::string> pipeOwner(HANDLE pipe) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc =
      GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return base::fail(base::win::errorText(rc));
  std::string text = sidText(owner);
  LocalFree(sd);
  if (text.empty()) return base::fail("pipe has no owner");
  return text;
}

// Tunnel requests carry secrets, so only the privileged helper may receive
// them: any process can create a pipe of the same name when the helper is
// not running.
// The privileged helper is the service (LocalSystem) or, started from an
// elevated console, an administrator.
base::Result<void> verifyServer(HANDLE pipe, const std::string& expected) {
  auto server = serverProcessToken(pipe);
  if (server) {
    if (server->user == expected) return base::ok();
    if (expected == kLocalSystemSID && server->elevatedAdmin) return base::ok();
    return base::fail("pipe server runs as " + server->user + ", not as " + expected + " or an elevated administrator");
  }
  auto owner = pipeOwner(pipe);
  if (!owner) return base::fail("cannot identify the pipe server: " + server.error().message());
  if (*owner == expected || (expected == kLocalSystemSID && *owner == kAdministratorsSID)) return base::ok();
  return base::fail("pipe is owned by " + *owner + ", not by " + expected);
}

}  // namespace

std::string PrivilegedPrincipal() {
  return std::string(kLocalSystemSID);
}

base::Result<std::shared_ptr<Conn>> WindowsPipeDialer::DialContext(const base::Context& ctx) {
  const std::wstring wide = base::win::wide(Path);
  const std::string expected = ExpectedServer.empty() ? std::string(kLocalSystemSID) : ExpectedServer;
  for (;;) {
    if (auto err = ctx.err()) return base::fail(*err);
    // No sharing, and an anonymous impersonation level so that the helper
    // cannot act as the calling user.
    Handle pipe(CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS, nullptr));
    if (pipe.h == INVALID_HANDLE_VALUE) {
      pipe.h = nullptr;
      const DWORD err = GetLastError();
      if (err == ERROR_PIPE_BUSY) {
        if (ctx.waitFor(std::chrono::milliseconds(10))) return base::fail(*ctx.err());
        continue;
      }
      return base::fail("open " + Path + ": " + base::win::errorText(err));
    }
    if (auto ok = verifyServer(pipe.h, expected); !ok) return base::fail("open " + Path + ": " + ok.error().message());
    Handle closed(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (closed.h == nullptr) return base::fail("open " + Path + ": " + base::win::errorText(GetLastError()));
    HANDLE p = pipe.release();
    return std::shared_ptr<Conn>(std::make_shared<PipeConn>(p, closed.release()));
  }
}

std::shared_ptr<Dialer> NewPlatformDialer(std::string path, std::string expectedServer) {
  return std::make_shared<WindowsPipeDialer>(std::move(path), std::move(expectedServer));
}

}  // namespace helper
