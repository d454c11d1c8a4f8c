#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "base/fs.h"
#include "helperd/platform.h"
#include "helperd/server.h"
#include "support/fake_helperd.h"
#include "support/hang_up_lock.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;

namespace helperd {
namespace {

// A client of the real socket; -1 when it cannot connect.
int dial(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string sendAll(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return "send failed";
    off += static_cast<std::size_t>(n);
  }
  return {};
}

std::string readReply(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// The read deadline is long: the tests that wait for it take that long,
// and the others must never reach it, however loaded the machine.
constexpr auto kReadTimeout = 3s;

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = NewPlatformListener(path);
    ASSERT_TRUE(l) << l.error().message();
    helper.settings->value = Settings{std::to_string(::getuid())};
    helper.serve(std::move(*l), kReadTimeout);
  }

  testsupport::TempDir dir;
  std::string path = (dir / "sock/helper.sock").string();
  testing::ServedHelper helper;
  std::shared_ptr<testing::MemorySettings>& settings = helper.settings;
};

// Whether a reply is waiting on `fd` right now.
bool replyWaiting(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

TEST_F(ServerTest, SocketIsOpenToAllButItsFolderBelongsToTheService) {
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  ASSERT_EQ(::lstat((dir / "sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 0022, 0u);
}

// One silent client is answered "timeout" once its read deadline passes;
// meanwhile others are served: all of them before the silent one hears
// anything.
TEST_F(ServerTest, SilentClientBlocksNobody) {
  const int silent = dial(path);
  ASSERT_GE(silent, 0);
  ASSERT_EQ(sendAll(silent, R"({"v":1,"op":"vers)"), "");
  for (int i = 0; i < 3; ++i) {
    const int fd = dial(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(sendAll(fd, "{\"v\":1,\"op\":\"version\"}\n"), "");
    EXPECT_EQ(readReply(fd), "{\"v\":1,\"ok\":true,\"version\":\"9.9.9\"}\n");
    ::close(fd);
  }
  EXPECT_FALSE(replyWaiting(silent)) << "the silent client was answered before the others were served";
  EXPECT_EQ(readReply(silent),
            "{\"v\":1,\"ok\":false,\"code\":\"timeout\",\"message\":\"request not received in time\"}\n");
  ::close(silent);
}

TEST_F(ServerTest, OversizedAndUnterminatedRequestsGetErrors) {
  const std::string head = R"({"v":1,"op":"version","name":")";
  struct Case {
    std::string send;
    bool shutWrite;
    std::string reply;
  } cases[] = {
      // 65535 bytes of JSON plus the line feed is the largest request.
      {head + std::string(65535 - head.size() - 2, 'x') + "\"}\n", false,
       "{\"v\":1,\"ok\":true,\"version\":\"9.9.9\"}\n"},
      {head + std::string(65536 - head.size() - 2, 'x') + "\"}\n", false,
       "{\"v\":1,\"ok\":false,\"code\":\"request_too_large\",\"message\":\"request exceeds size limit\"}\n"},
      {"{\"v\":1,\"op\":\"version\"}", true,
       "{\"v\":1,\"ok\":false,\"code\":\"bad_request\",\"message\":\"request ended without a line feed\"}\n"},
      {std::string("\x01\xff\n", 3), false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.send.size());
    const int fd = dial(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(sendAll(fd, c.send), "");
    if (c.shutWrite) ::shutdown(fd, SHUT_WR);
    const std::string reply = readReply(fd);
    if (c.reply.empty()) {
      EXPECT_TRUE(reply.starts_with("{\"v\":1,\"ok\":false,\"code\":\"bad_request\"")) << reply;
      EXPECT_TRUE(reply.ends_with("\n"));
    } else {
      EXPECT_EQ(reply, c.reply);
    }
    ::close(fd);
  }
}

// The peer is identified by the kernel: a process under a user id other
// than the allowed one gets "unauthorized", the allowed one is served.
TEST_F(ServerTest, PeerCredentialsDecide) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  ::chmod(dir.path().c_str(), 0755);
  auto sendAs = [&](uid_t uid, const std::string& msg) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(fds[0]);
      if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(3);
      const int fd = dial(path);
      if (fd < 0) ::_exit(4);
      if (!msg.empty()) (void)sendAll(fd, msg);
      // Only system calls after a fork in a threaded process.
      char buf[512];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
        (void)!::write(fds[1], buf, static_cast<std::size_t>(n));
      ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return out;
  };
  const std::string heartbeat = "{\"v\":1,\"op\":\"heartbeat\"}\n";
  const std::string refused =
      "{\"v\":1,\"ok\":false,\"code\":\"unauthorized\",\"message\":\"this user is not allowed to use the "
      "Telvix helper\"}\n";
  settings->value = Settings{"4242"};
  EXPECT_EQ(sendAs(4242, heartbeat), "{\"v\":1,\"ok\":true}\n");
  EXPECT_EQ(sendAs(4243, heartbeat), refused);
  // A stranger is answered before sending anything, not after the read
  // deadline: it cannot hold a connection slot.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(sendAs(4243, ""), refused);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kReadTimeout) << "answered only at the read deadline";
}

// A socket bound at `path` by someone else: left listening, or closed
// without removing it (what a killed service leaves behind).
int bindAt(const std::string& path, bool listening) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || (listening && ::listen(fd, 4) != 0)) {
    ::close(fd);
    return -1;
  }
  if (!listening) {
    ::close(fd);
    return 0;
  }
  return fd;
}

// One service per socket: a second listener does not take over a live
// socket, whether its server holds the claim (a running service) or not (a
// server that never took it); only a dead socket is replaced.
TEST(Listener, OneServicePerSocket) {
  testsupport::TempDir dir;
  const std::string path = (dir / "helper.sock").string();
  auto first = NewPlatformListener(path);
  ASSERT_TRUE(first) << first.error().message();
  auto second = NewPlatformListener(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "another telvix-helper is already serving " + path + " (process " +
                                          std::to_string(::getpid()) + "); stop it first");
  const int fd = dial(path);
  EXPECT_GE(fd, 0) << "the first one's socket is gone";
  if (fd >= 0) ::close(fd);
  first->reset();
  EXPECT_FALSE(std::filesystem::exists(path)) << "a stopped listener removes its own socket";

  const std::string other = (dir / "other.sock").string();
  const int live = bindAt(other, true);
  ASSERT_GE(live, 0);
  auto taken = NewPlatformListener(other);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "another telvix-helper is already serving " + other + "; stop it first");
  ::close(live);
  auto replaced = NewPlatformListener(other);
  EXPECT_TRUE(replaced) << "a dead socket is left over, not served: " << replaced.error().message();
}

// Stopping removes the service's own socket only: one that another
// service bound at the path meanwhile (after someone removed ours) stays.
TEST(Listener, StoppingLeavesAnotherServicesSocket) {
  testsupport::TempDir dir;
  const std::string path = (dir / "helper.sock").string();
  auto l = NewPlatformListener(path);
  ASSERT_TRUE(l) << l.error().message();
  ASSERT_EQ(::unlink(path.c_str()), 0);
  const int other = bindAt(path, true);
  ASSERT_GE(other, 0);
  l->reset();
  const int fd = dial(path);
  EXPECT_GE(fd, 0) << "the other service's socket was removed";
  if (fd >= 0) ::close(fd);
  ::close(other);
}

TEST(Listener, ClientThatHangsUpAbandonsItsLock) {
  testsupport::TempDir dir;
  const std::string path = (dir / "helper.sock").string();
  auto l = NewPlatformListener(path);
  ASSERT_TRUE(l) << l.error().message();
  testing::ExpectHangUpAbandonsLock(std::move(*l), std::to_string(::getuid()),
                                    [&](const std::string& request) -> std::function<void()> {
                                      const int fd = dial(path);
                                      if (fd < 0) return {};
                                      if (!sendAll(fd, request).empty()) {
                                        ::close(fd);
                                        return {};
                                      }
                                      return [fd] { ::close(fd); };
                                    });
}

TEST(Listener, RefusesToReplaceWhatIsNotASocket) {
  testsupport::TempDir dir;
  const auto file = dir / "helper.sock";
  ASSERT_TRUE(base::writeFileAtomic(file, "x"));
  auto l = NewPlatformListener(file.string());
  ASSERT_FALSE(l);
  EXPECT_NE(l.error().message().find("is not a socket"), std::string::npos);
}

}  // namespace
}  // namespace helperd
