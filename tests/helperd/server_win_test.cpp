// windows.h first: the other Win32 headers depend on it.
// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/random.h"
#include "base/win.h"
#include "helperd/pipe_win.h"
#include "helperd/platform.h"
#include "helperd/server.h"
#include "helperd/under_wine_win.h"
#include "support/fake_helperd.h"
#include "support/hang_up_lock.h"

using namespace std::chrono_literals;

namespace helperd {
namespace {

const std::string kVersionReply = "{\"v\":1,\"ok\":true,\"version\":\"9.9.9\"}\n";
const std::string kRefused =
    "{\"v\":1,\"ok\":false,\"code\":\"unauthorized\",\"message\":\"this user is not allowed to use the "
    "Telvix helper\"}\n";
// A user SID nobody in the test runs as.
const std::string kStranger = "S-1-5-21-1111111111-2222222222-3333333333-1001";

std::string uniquePipeName() {
  std::uint64_t r = 0;
  (void)base::secureRandom(&r, sizeof r);
  return R"(\\.\pipe\Telvix.Helper.test-)" + std::to_string(r);
}

std::string ownSID() {
  auto s = win::processUserSID();
  EXPECT_TRUE(s) << s.error().message();
  return s ? *s : std::string();
}

HANDLE dialPipe(const std::string& name) {
  const std::wstring wide = base::win::wide(name);
  for (int i = 0; i < 200; ++i) {
    HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS, nullptr);
    if (h != INVALID_HANDLE_VALUE) return h;
    if (GetLastError() != ERROR_PIPE_BUSY) return INVALID_HANDLE_VALUE;
    Sleep(10);
  }
  return INVALID_HANDLE_VALUE;
}

bool sendAll(HANDLE h, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    DWORD n = 0;
    if (!WriteFile(h, data.data() + off, static_cast<DWORD>(data.size() - off), &n, nullptr)) return false;
    off += n;
  }
  return true;
}

std::string readReply(HANDLE h) {
  std::string out;
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  return out;
}

std::string roundTrip(const std::string& name, const std::string& line) {
  HANDLE h = dialPipe(name);
  if (h == INVALID_HANDLE_VALUE) return "dial failed: " + base::win::errorText(GetLastError());
  // A refused client may find the pipe closed before it has written all:
  // the reply is there to read all the same.
  const bool sent = sendAll(h, line);
  std::string reply = readReply(h);
  if (!sent && reply.empty()) reply = "send failed";
  CloseHandle(h);
  return reply;
}

// A pipe served by the real listener; `self` stands in for the service's
// own account, so that this process can play a client that is not it.
class PipeServer {
 public:
  PipeServer(std::string allowed, std::string self, std::chrono::milliseconds readTimeout = 300ms) {
    auto l = win::NewPipeListener(win::PipeOptions{name, std::move(allowed), std::move(self)});
    EXPECT_TRUE(l) << l.error().message();
    if (l) helper.serve(std::move(*l), readTimeout);
  }

  std::string name = uniquePipeName();
  testing::ServedHelper helper;
  std::shared_ptr<testing::MemorySettings>& settings = helper.settings;
};

// The ACEs of the pipe's DACL as (SID, access mask), read back through a
// client handle.
std::vector<std::pair<std::string, ACCESS_MASK>> pipeACEs(HANDLE h) {
  std::vector<std::pair<std::string, ACCESS_MASK>> out;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc =
      GetSecurityInfo(h, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd);
  EXPECT_EQ(rc, static_cast<DWORD>(ERROR_SUCCESS)) << base::win::errorText(rc);
  if (rc != ERROR_SUCCESS || dacl == nullptr) return out;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    wchar_t* text = nullptr;
    ConvertSidToStringSidW(reinterpret_cast<PSID>(&allowed->SidStart), &text);
    out.emplace_back(base::win::utf8(text), allowed->Mask);
    LocalFree(text);
  }
  LocalFree(sd);
  return out;
}

TEST(PipeSecurity, DescriptorNamesOnlySystemTheServiceAndTheAllowedUser) {
  struct Case {
    std::string allowed, self, want;
  } cases[] = {
      {"S-1-5-21-1-2-3-1001", "S-1-5-18", "D:P(A;;GA;;;SY)(A;;0x12019b;;;S-1-5-21-1-2-3-1001)"},
      // A foreground run under an administrator's account keeps its own access.
      {"S-1-5-21-1-2-3-1001", "S-1-5-21-1-2-3-500",
       "D:P(A;;GA;;;SY)(A;;GA;;;S-1-5-21-1-2-3-500)(A;;0x12019b;;;S-1-5-21-1-2-3-1001)"},
      {"S-1-5-21-1-2-3-1001", "S-1-5-21-1-2-3-1001", "D:P(A;;GA;;;SY)(A;;GA;;;S-1-5-21-1-2-3-1001)"},
      // Not installed for anyone yet: LocalSystem alone.
      {"", "S-1-5-18", "D:P(A;;GA;;;SY)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(win::PipeSDDL(c.allowed, c.self), c.want) << c.allowed << " " << c.self;
  }
}

TEST(PipeSecurity, RefusesAnAllowedUserThatIsNoSID) {
  for (const std::string bad : {"S-1-5-21)(A;;GA;;;WD", "WD", "S-1-5-"}) {
    auto l = win::NewPipeListener(win::PipeOptions{uniquePipeName(), bad, "S-1-5-18"});
    ASSERT_FALSE(l) << bad;
    EXPECT_NE(l.error().message().find("invalid allowed user"), std::string::npos);
  }
}

TEST(PipeSecurity, PeersAreClassifiedBySID) {
  struct Case {
    std::string sid, self;
    bool privileged;
  } cases[] = {
      {"S-1-5-18", "S-1-5-18", true},
      {"s-1-5-18", "S-1-5-21-1-2-3-500", true},
      {"S-1-5-21-1-2-3-500", "S-1-5-21-1-2-3-500", true},
      {"S-1-5-21-1-2-3-1001", "S-1-5-18", false},
      // Administrators is a group, never a token's user: no special case.
      {"S-1-5-32-544", "S-1-5-18", false},
  };
  for (const auto& c : cases) {
    const Peer p = win::ClassifyPeer(c.sid, c.self);
    EXPECT_EQ(p.Principal, c.sid);
    EXPECT_EQ(p.Privileged, c.privileged) << c.sid;
  }
}

TEST(PipeServerTest, DescriptorReadBackFromThePipe) {
  const std::string me = ownSID();
  PipeServer s(kStranger, "S-1-5-18");
  HANDLE h = dialPipe(s.name);
  if (h == INVALID_HANDLE_VALUE) {
    // Windows keeps this process out: it is in no ACE.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    return;
  }
  const auto aces = pipeACEs(h);
  CloseHandle(h);
  ASSERT_EQ(aces.size(), 2u);
  EXPECT_EQ(aces[0].first, "S-1-5-18");
  EXPECT_EQ(aces[1].first, kStranger);
  // Read and write for the user, nothing that would let it create
  // instances of its own or change the descriptor.
  EXPECT_EQ(aces[1].second & (WRITE_DAC | WRITE_OWNER | FILE_CREATE_PIPE_INSTANCE), 0u);
  EXPECT_EQ(aces[1].second & (FILE_READ_DATA | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES),
            static_cast<ACCESS_MASK>(FILE_READ_DATA | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES));
}

TEST(PipeServerTest, AllowedUserIsServedOthersAreRefused) {
  const std::string me = ownSID();
  // This process is not the service here: it is served only as the allowed
  // user, and refused once the settings name someone else.
  PipeServer s(me, "S-1-5-18");
  s.settings->value = Settings{me};
  EXPECT_EQ(roundTrip(s.name, "{\"v\":1,\"op\":\"version\"}\n"), kVersionReply);
  s.settings->value = Settings{kStranger};
  EXPECT_EQ(roundTrip(s.name, "{\"v\":1,\"op\":\"heartbeat\"}\n"), kRefused);
  // Refused before it sends anything: it holds no connection until the
  // read deadline.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(roundTrip(s.name, ""), kRefused);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  s.settings->value.reset();
  EXPECT_EQ(roundTrip(s.name, "{\"v\":1,\"op\":\"heartbeat\"}\n"), kRefused);
}

TEST(PipeServerTest, ServiceAccountIsPrivileged) {
  const std::string me = ownSID();
  PipeServer s(kStranger, me);
  s.settings->value = Settings{kStranger};
  EXPECT_EQ(roundTrip(s.name, "{\"v\":1,\"op\":\"heartbeat\"}\n"), "{\"v\":1,\"ok\":true}\n");
}

// The read deadline holds on the overlapped pipe: a silent client is
// answered "timeout", and others are served meanwhile.
TEST(PipeServerTest, SilentClientBlocksNobody) {
  const std::string me = ownSID();
  // The silent client holds its connection for 2 s; the others are served
  // well inside that, however slow the machine.
  PipeServer s(me, "S-1-5-18", 2s);
  s.settings->value = Settings{me};
  HANDLE silent = dialPipe(s.name);
  ASSERT_NE(silent, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(sendAll(silent, R"({"v":1,"op":"vers)"));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(roundTrip(s.name, "{\"v\":1,\"op\":\"version\"}\n"), kVersionReply);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_EQ(readReply(silent),
            "{\"v\":1,\"ok\":false,\"code\":\"timeout\",\"message\":\"request not received in time\"}\n");
  CloseHandle(silent);
}

TEST(PipeServerTest, LargestRequestIsServedAndOneByteMoreRefused) {
  const std::string me = ownSID();
  PipeServer s(me, "S-1-5-18");
  s.settings->value = Settings{me};
  const std::string head = R"({"v":1,"op":"version","name":")";
  EXPECT_EQ(roundTrip(s.name, head + std::string(65535 - head.size() - 2, 'x') + "\"}\n"), kVersionReply);
  EXPECT_EQ(roundTrip(s.name, head + std::string(65536 - head.size() - 2, 'x') + "\"}\n"),
            "{\"v\":1,\"ok\":false,\"code\":\"request_too_large\",\"message\":\"request exceeds size limit\"}\n");
}

TEST(PipeServerTest, ClientThatHangsUpAbandonsItsLock) {
  const std::string name = uniquePipeName();
  auto l = win::NewPipeListener(win::PipeOptions{name, ownSID(), "S-1-5-18"});
  ASSERT_TRUE(l) << l.error().message();
  testing::ExpectHangUpAbandonsLock(std::move(*l), ownSID(), [&](const std::string& request) -> std::function<void()> {
    HANDLE h = dialPipe(name);
    if (h == INVALID_HANDLE_VALUE) return {};
    if (!sendAll(h, request)) {
      CloseHandle(h);
      return {};
    }
    return [h] { CloseHandle(h); };
  });
}

// The first instance claims the name: a second server on it fails with a
// word on why instead of sharing the clients, and the first still serves.
TEST(PipeServerTest, SecondServerOnTheSameNameFails) {
  PipeServer s(ownSID(), "S-1-5-18");
  s.settings->value = Settings{ownSID()};
  auto second = win::NewPipeListener(win::PipeOptions{s.name, ownSID(), "S-1-5-18"});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "another process already serves " + s.name + " (is telvix-helper running already?); stop it first");
  EXPECT_EQ(roundTrip(s.name, "{\"v\":1,\"op\":\"version\"}\n"), kVersionReply);
}

// While a connection is being served (Accept not yet called again) and
// after it is closed, the name still has a listening instance: a client
// must never be told the pipe does not exist, which means "no service".
TEST(PipeServerTest, NameKeepsAListeningInstanceBetweenAccepts) {
  const std::string name = uniquePipeName();
  auto l = win::NewPipeListener(win::PipeOptions{name, ownSID(), "S-1-5-18"});
  ASSERT_TRUE(l) << l.error().message();
  HANDLE first = dialPipe(name);
  ASSERT_NE(first, INVALID_HANDLE_VALUE) << base::win::errorText(GetLastError());
  auto conn = (*l)->Accept(base::Context::background().withTimeout(10s));
  ASSERT_TRUE(conn) << conn.error().message();
  conn->reset();
  CloseHandle(first);
  HANDLE second = dialPipe(name);
  ASSERT_NE(second, INVALID_HANDLE_VALUE) << "second client: " << base::win::errorText(GetLastError());
  auto next = (*l)->Accept(base::Context::background().withTimeout(10s));
  EXPECT_TRUE(next) << next.error().message();
  CloseHandle(second);
}

TEST(PipeServerTest, AcceptEndsWithTheContext) {
  auto l = win::NewPipeListener(win::PipeOptions{uniquePipeName(), ownSID(), "S-1-5-18"});
  ASSERT_TRUE(l) << l.error().message();
  const base::Context ctx = base::Context::background().withCancel();
  std::thread stopper([ctx] {
    std::this_thread::sleep_for(50ms);
    ctx.cancel();
  });
  auto conn = (*l)->Accept(ctx);
  stopper.join();
  EXPECT_FALSE(conn);
}

TEST(Principal, OnlySIDsAreValid) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"S-1-5-21-1-2-3-1001", true},
      {"s-1-5-18", true},
      {"S-1-5-", false},
      {"S-1--5", false},
      {"1000", false},
      {"", false},
      {"S-1-5 -18", false},
      {"S-1-5-18)(A;;GA;;;WD", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validPrincipal(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace helperd
