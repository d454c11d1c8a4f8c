// windows.h first: the other Win32 headers depend on it.
// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <algorithm>
#include <chrono>
#include <functional>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/text.h"
#include "base/win.h"
#include "helperd/pipe_win.h"
#include "helperd/platform.h"

namespace helperd::win {

namespace {

constexpr DWORD kPipeBuffer = 64 * 1024;

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE v) : h(v) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  void reset(HANDLE v = nullptr) {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = v;
  }
  HANDLE release() { return std::exchange(h, nullptr); }
};

base::Error lastError(std::string_view what) {
  return base::Error(std::string(what) + ": " + base::win::errorText(GetLastError()));
}

DWORD msUntil(base::SteadyTime deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<DWORD>(std::min<long long>(left.count(), 60'000));
}

// One overlapped operation waited for until `deadline`; a late one is
// cancelled, so a silent client costs its own connection and nothing else.
base::Result<DWORD> finish(HANDLE pipe, OVERLAPPED& ov, BOOL started, base::SteadyTime deadline) {
  DWORD n = 0;
  if (!started && GetLastError() != ERROR_IO_PENDING) return base::fail(lastError("pipe I/O"));
  for (;;) {
    if (GetOverlappedResult(pipe, &ov, &n, FALSE)) return n;
    const DWORD err = GetLastError();
    if (err != ERROR_IO_INCOMPLETE) {
      if (err == ERROR_MORE_DATA) return n;
      return base::fail("pipe I/O: " + base::win::errorText(err));
    }
    const DWORD ms = msUntil(deadline);
    if (ms == 0 || WaitForSingleObject(ov.hEvent, ms) == WAIT_TIMEOUT) {
      if (msUntil(deadline) > 0) continue;
      CancelIoEx(pipe, &ov);
      GetOverlappedResult(pipe, &ov, &n, TRUE);
      return base::fail("deadline exceeded");
    }
  }
}

class PipeConn final : public Conn {
 public:
  PipeConn(HANDLE pipe, HANDLE event, Peer peer) : pipe_(pipe), event_(event), peer_(std::move(peer)) {}
  // The handle is closed without DisconnectNamedPipe, which would throw
  // away a reply the client has not read yet.
  ~PipeConn() override = default;

  const Peer& peer() const override { return peer_; }

  base::Result<std::size_t> read(char* buf, std::size_t len, base::SteadyTime deadline) override {
    OVERLAPPED ov{};
    ov.hEvent = event_.h;
    ResetEvent(event_.h);
    const BOOL ok = ReadFile(pipe_.h, buf, static_cast<DWORD>(std::min<std::size_t>(len, kPipeBuffer)), nullptr, &ov);
    if (!ok && (GetLastError() == ERROR_BROKEN_PIPE || GetLastError() == ERROR_PIPE_NOT_CONNECTED)) {
      return std::size_t{0};
    }
    auto n = finish(pipe_.h, ov, ok, deadline);
    if (!n) {
      if (n.error().message().find("deadline") == std::string::npos &&
          (GetLastError() == ERROR_BROKEN_PIPE || GetLastError() == ERROR_PIPE_NOT_CONNECTED)) {
        return std::size_t{0};
      }
      return base::fail(n.error());
    }
    return static_cast<std::size_t>(*n);
  }

  // A read of one byte stays pending while the request is handled: it ends
  // with a broken pipe when the client closes its end. A byte that arrives
  // instead is more than one request line, which the client never sends;
  // the watch then ends without a verdict.
  void watchHangup(const base::Context& ctx, const std::function<void()>& gone) override {
    Handle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    Handle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (done.h == nullptr || stop.h == nullptr) {
      ctx.wait();
      return;
    }
    HANDLE stopEvent = stop.h;
    const base::Subscription sub = ctx.onDone([stopEvent] { SetEvent(stopEvent); });
    OVERLAPPED ov{};
    ov.hEvent = done.h;
    char byte = 0;
    DWORD n = 0;
    if (!ReadFile(pipe_.h, &byte, 1, nullptr, &ov)) {
      const DWORD err = GetLastError();
      if (err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED) {
        gone();
        return;
      }
      if (err != ERROR_IO_PENDING) {
        ctx.wait();
        return;
      }
      HANDLE waits[2] = {done.h, stop.h};
      if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
        CancelIoEx(pipe_.h, &ov);
        GetOverlappedResult(pipe_.h, &ov, &n, TRUE);
        return;
      }
    }
    if (!GetOverlappedResult(pipe_.h, &ov, &n, FALSE) &&
        (GetLastError() == ERROR_BROKEN_PIPE || GetLastError() == ERROR_PIPE_NOT_CONNECTED)) {
      gone();
      return;
    }
    ctx.wait();
  }

  base::Result<void> writeAll(std::string_view data, base::SteadyTime deadline) override {
    while (!data.empty()) {
      OVERLAPPED ov{};
      ov.hEvent = event_.h;
      ResetEvent(event_.h);
      const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), kPipeBuffer));
      const BOOL ok = WriteFile(pipe_.h, data.data(), want, nullptr, &ov);
      auto n = finish(pipe_.h, ov, ok, deadline);
      if (!n) return base::fail(n.error());
      data.remove_prefix(*n);
    }
    return base::ok();
  }

 private:
  Handle pipe_;
  Handle event_;
  Peer peer_;
};

// The user of the process on the other end. The client connects with an
// anonymous impersonation level, so its process token is read instead of
// impersonating it.
base::Result<std::string> clientUser(HANDLE pipe) {
  ULONG pid = 0;
  if (!GetNamedPipeClientProcessId(pipe, &pid)) return base::fail(lastError("client process"));
  Handle proc(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (proc.h == nullptr) return base::fail(lastError("open client process"));
  HANDLE tok = nullptr;
  if (!OpenProcessToken(proc.h, TOKEN_QUERY, &tok)) return base::fail(lastError("open client token"));
  Handle token(tok);
  return tokenUserSID(token.h);
}

std::string anotherInstance(const std::string& name) {
  return "another process already serves " + name + " (is telvix-helper running already?); stop it first";
}

// Whether a server listens on the pipe already. The first instance's flag
// refuses a second server too, but only where the OS enforces it; opening
// the pipe as a client works everywhere (a busy pipe has a server as well).
bool pipeServed(const std::wstring& name) {
  HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
    return true;
  }
  // Busy: every instance has a client. Denied: a server whose pipe does
  // not let us in.
  return GetLastError() == ERROR_PIPE_BUSY || GetLastError() == ERROR_ACCESS_DENIED;
}

class PipeListener final : public Listener {
 public:
  PipeListener(std::wstring name, std::string self, std::string sddl, HANDLE first)
      : name_(std::move(name)), self_(std::move(self)), sddl_(std::move(sddl)), next_(first) {}

  base::Result<std::unique_ptr<Conn>> Accept(const base::Context& ctx) override {
    Handle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    Handle connected(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (stop.h == nullptr || connected.h == nullptr) return base::fail(lastError("create event"));
    HANDLE stopEvent = stop.h;
    const base::Subscription sub = ctx.onDone([stopEvent] { SetEvent(stopEvent); });
    for (;;) {
      if (auto err = ctx.err()) return base::fail(*err);
      if (next_.h == nullptr) {
        auto h = createInstance(false);
        if (!h) return base::fail(h.error());
        next_.reset(*h);
      }
      OVERLAPPED ov{};
      ov.hEvent = connected.h;
      ResetEvent(connected.h);
      bool ready = false;
      if (ConnectNamedPipe(next_.h, &ov)) {
        ready = true;
      } else if (GetLastError() == ERROR_PIPE_CONNECTED) {
        ready = true;
      } else if (GetLastError() == ERROR_IO_PENDING) {
        HANDLE waits[2] = {connected.h, stop.h};
        const DWORD w = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        DWORD n = 0;
        if (w != WAIT_OBJECT_0) {
          CancelIoEx(next_.h, &ov);
          GetOverlappedResult(next_.h, &ov, &n, TRUE);
          if (auto err = ctx.err()) return base::fail(*err);
          return base::fail(lastError("wait for a client"));
        }
        ready = GetOverlappedResult(next_.h, &ov, &n, FALSE) != FALSE;
      }
      Handle pipe(next_.release());
      // Another instance listens before this one is handed out: once the
      // last instance of the name is closed, a client's open fails with
      // "file not found", which it must read as "no service" (a busy one
      // is waited for). Failing here is retried on the next turn.
      if (auto h = createInstance(false)) next_.reset(*h);
      if (!ready) continue;  // the client left before it was accepted
      auto user = clientUser(pipe.h);
      if (!user) continue;  // nobody can be answered without a name
      Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
      if (event.h == nullptr) return base::fail(lastError("create event"));
      Peer peer = ClassifyPeer(*user, self_);
      return std::unique_ptr<Conn>(std::make_unique<PipeConn>(pipe.release(), event.release(), std::move(peer)));
    }
  }

  base::Result<HANDLE> createInstance(bool first) { return CreateInstance(name_, sddl_, first); }

  static base::Result<HANDLE> CreateInstance(const std::wstring& name, const std::string& sddl, bool first) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(base::win::wide(sddl).c_str(), SDDL_REVISION_1, &sd,
                                                              nullptr)) {
      return base::fail(lastError("pipe security descriptor"));
    }
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    // The first instance claims the name: if another process already serves
    // it, we fail instead of sharing it. Remote clients are refused by the
    // pipe itself.
    const DWORD open = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    HANDLE h = CreateNamedPipeW(name.c_str(), open,
                                PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                PIPE_UNLIMITED_INSTANCES, kPipeBuffer, kPipeBuffer, 0, &sa);
    const DWORD err = GetLastError();
    LocalFree(sd);
    if (h == INVALID_HANDLE_VALUE) {
      // The first instance's flag: the name is served already.
      if (first && err == ERROR_ACCESS_DENIED) return base::fail(anotherInstance(base::win::utf8(name)));
      return base::fail("create pipe " + base::win::utf8(name) + ": " + base::win::errorText(err));
    }
    return h;
  }

 private:
  const std::wstring name_;
  const std::string self_;
  const std::string sddl_;
  Handle next_;  // the instance the next client connects to
};

}  // namespace

base::Result<std::string> tokenUserSID(void* token) {
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return base::fail(lastError("read token user"));
  std::vector<unsigned char> buf(size);
  if (!GetTokenInformation(token, TokenUser, buf.data(), size, &size)) return base::fail(lastError("read token user"));
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buf.data());
  wchar_t* text = nullptr;
  if (user->User.Sid == nullptr || !ConvertSidToStringSidW(user->User.Sid, &text) || text == nullptr) {
    return base::fail("user SID unavailable");
  }
  std::string out = base::win::utf8(text);
  LocalFree(text);
  return out;
}

base::Result<std::string> processUserSID() {
  HANDLE tok = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &tok)) return base::fail(lastError("open process token"));
  Handle token(tok);
  return tokenUserSID(token.h);
}

Peer ClassifyPeer(const std::string& sid, const std::string& self) {
  const bool privileged = base::equalFold(sid, LocalSystemSID) || (!self.empty() && base::equalFold(sid, self));
  return Peer{sid, privileged};
}

std::string PipeSDDL(const std::string& allowedSid, const std::string& selfSid) {
  // GA for the service's side. The allowed user gets read and write of
  // data and attributes (0x12019b = FILE_GENERIC_READ | FILE_GENERIC_WRITE
  // without FILE_APPEND_DATA): on a pipe FILE_APPEND_DATA is
  // FILE_CREATE_PIPE_INSTANCE, which GW would grant and which would let the
  // user open server instances of the service's pipe.
  std::string sddl = "D:P(A;;GA;;;SY)";
  if (!selfSid.empty() && !base::equalFold(selfSid, LocalSystemSID)) sddl += "(A;;GA;;;" + selfSid + ")";
  if (!allowedSid.empty() && !base::equalFold(allowedSid, LocalSystemSID) && !base::equalFold(allowedSid, selfSid)) {
    sddl += "(A;;0x12019b;;;" + allowedSid + ")";
  }
  return sddl;
}

std::string FolderSDDL() {
  return "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
}

PathSecurityCalls& pathSecurityCalls() {
  static PathSecurityCalls calls{[](wchar_t* path, int type, unsigned long info, void* owner, void* group, void* dacl,
                                    void* sacl) -> unsigned long {
                                   return SetNamedSecurityInfoW(path, static_cast<SE_OBJECT_TYPE>(type), info, owner,
                                                                group, static_cast<PACL>(dacl),
                                                                static_cast<PACL>(sacl));
                                 },
                                 [](const wchar_t* path, void* sa) -> int {
                                   return CreateDirectoryW(path, static_cast<SECURITY_ATTRIBUTES*>(sa));
                                 }};
  return calls;
}

base::Result<void> ProtectPath(const std::filesystem::path& path, const std::string& sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(base::win::wide(sddl).c_str(), SDDL_REVISION_1, &sd,
                                                            nullptr)) {
    return base::fail(lastError("security descriptor"));
  }
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  std::wstring wide = path.wstring();
  const DWORD rc = pathSecurityCalls().setNamedSecurityInfo(
      wide.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
      dacl, nullptr);
  LocalFree(sd);
  if (rc != ERROR_SUCCESS) return base::fail("secure " + base::utf8FromPath(path) + ": " + base::win::errorText(rc));
  return base::ok();
}

base::Result<std::unique_ptr<Listener>> NewPipeListener(const PipeOptions& opts) {
  // The SID goes into the SDDL text: nothing but a SID may.
  if (!opts.allowedSid.empty() && !validPrincipal(opts.allowedSid)) {
    return base::fail("invalid allowed user " + base::quote(opts.allowedSid));
  }
  std::string self = opts.selfSid;
  if (self.empty()) {
    auto s = processUserSID();
    if (!s) return base::fail(s.error());
    self = *s;
  }
  const std::wstring name = base::win::wide(opts.name);
  if (pipeServed(name)) return base::fail(anotherInstance(opts.name));
  const std::string sddl = PipeSDDL(opts.allowedSid, self);
  auto first = PipeListener::CreateInstance(name, sddl, true);
  if (!first) return base::fail(first.error());
  return std::unique_ptr<Listener>(std::make_unique<PipeListener>(name, self, sddl, *first));
}

}  // namespace helperd::win

namespace helperd {

base::Result<std::unique_ptr<Listener>> NewPlatformListener(const std::string& endpoint,
                                                            const std::string& allowedPrincipal) {
  return win::NewPipeListener(win::PipeOptions{endpoint, allowedPrincipal, {}});
}

bool validPrincipal(std::string_view principal) {
  // S-1-<authority>-<sub>...: digits and dashes after "S-1-".
  if (principal.size() < 5 || principal.size() > 184 || !base::equalFold(principal.substr(0, 4), "S-1-")) return false;
  char prev = '-';
  for (const char c : principal.substr(4)) {
    if (!((c >= '0' && c <= '9') || c == '-')) return false;
    if (c == '-' && prev == '-') return false;
    prev = c;
  }
  return principal.back() != '-';
}

}  // namespace helperd
