#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>

#include "helper/client.h"
#include "helper/dialer.h"
#include "support/fake_helper_server.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testsupport::FakeHelperServer;

const uid_t kNobody = 65534;

FakeHelperServer okServer() {
  return FakeHelperServer([](const std::string&) { return FakeHelperServer::line(R"({"v":1,"ok":true})"); });
}

base::Result<void> heartbeat(const std::string& path, const std::string& expected) {
  return helper::Client(std::make_shared<helper::UnixSocketDialer>(path, expected))
      .Heartbeat(base::Context::background());
}

TEST(UnixSocketDialer, SocketOfAnotherUserIsRefused) {
  auto server = okServer();
  const std::string me = std::to_string(::getuid());
  ASSERT_TRUE(heartbeat(server.endpoint(), me));

  auto r = heartbeat(server.endpoint(), std::to_string(::getuid() + 1));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is(r.error(), helper::ErrHelperUnavailable));
  EXPECT_NE(r.error().message().find("socket is owned by user " + me), std::string::npos) << r.error().message();
  EXPECT_EQ(server.connections(), 1) << "the impostor is not even connected to";
}

TEST(UnixSocketDialer, NotASocketIsRefused) {
  testsupport::TempDir t;
  const std::string path = (t / "helper.sock").string();
  ASSERT_TRUE(std::filesystem::create_directory(path));
  auto r = heartbeat(path, std::to_string(::getuid()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Telvix helper unavailable: open " + path + ": not a socket");
}

// A helper process run by an ordinary user, listening where the real one
// would: refused by its owner when the socket file is its own, and by its
// peer credentials when the file was handed to the expected owner.
TEST(UnixSocketDialer, ServerRunByAnOrdinaryUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another user";
  testsupport::TempDir t;
  ::chmod(t.path().c_str(), 0777);
  const std::string path = (t / "helper.sock").string();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) ::_exit(3);
    (void)!::write(ready[1], "r", 1);
    for (;;) {
      const int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) ::_exit(0);
      char buf[256];
      (void)!::read(c, buf, sizeof buf);
      (void)!::write(c, "{\"v\":1,\"ok\":true}\n", 18);
      ::close(c);
    }
  }
  char b = 0;
  ASSERT_EQ(::read(ready[0], &b, 1), 1);

  // Owned by the ordinary user: refused before connecting.
  auto byOwner = heartbeat(path, "");
  ASSERT_FALSE(byOwner);
  EXPECT_NE(byOwner.error().message().find("socket is owned by user 65534, not by the helper's user 0"),
            std::string::npos)
      << byOwner.error().message();

  // The file handed to root, the listener still the ordinary user: its
  // credentials give it away.
  ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
  auto byPeer = heartbeat(path, "");
  ASSERT_FALSE(byPeer);
  EXPECT_TRUE(base::is(byPeer.error(), helper::ErrHelperUnavailable));
  EXPECT_NE(byPeer.error().message().find("peer runs as user 65534, not as the helper's user 0"), std::string::npos)
      << byPeer.error().message();

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST(UnixSocketDialer, BusyHelperIsRetriedUntilTheDeadline) {
  testsupport::TempDir t;
  const std::string path = (t / "helper.sock").string();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 0), 0);
  // Fill the listen queue; nothing is ever accepted.
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    const int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(c);
      break;
    }
    fillers.push_back(c);
  }
  helper::Client client(std::make_shared<helper::UnixSocketDialer>(path, std::to_string(::getuid())));
  const auto start = std::chrono::steady_clock::now();
  auto r = client.Heartbeat(base::Context::background().withTimeout(150ms));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is(r.error(), helper::ErrHelperUnavailable));
  EXPECT_TRUE(r.error().message().ends_with("context deadline exceeded")) << r.error().message();
  EXPECT_GE(took, 140ms);
  for (int c : fillers) ::close(c);
  ::close(fd);
}

}  // namespace
