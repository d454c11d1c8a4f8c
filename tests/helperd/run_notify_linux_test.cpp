#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "helperd/run_notify.h"
#include "support/temp_dir.h"

namespace helperd {
namespace {

// A datagram socket where systemd would listen: bound to `address`, a path
// or "@" and an abstract name.
int listenAt(const std::string& address) {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, address.data(), address.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
  if (address[0] == '@') {
    addr.sun_path[0] = '\0';
  } else {
    ++len;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string receive(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 2000) != 1) return "(nothing)";
  char buf[512];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n < 0 ? "(error)" : std::string(buf, static_cast<std::size_t>(n));
}

TEST(SystemdNotifier, SendsToAPathOrAnAbstractSocket) {
  testsupport::TempDir dir;
  for (const std::string& address : {(dir / "notify").string(), "@telvix-test-notify-" + std::to_string(::getpid())}) {
    SCOPED_TRACE(address);
    const int fd = listenAt(address);
    ASSERT_GE(fd, 0);
    const SystemdNotifier notifier(address);
    ASSERT_TRUE(notifier.Notify("READY=1\nSTATUS=Serving"));
    EXPECT_EQ(receive(fd), "READY=1\nSTATUS=Serving");
    ::close(fd);
  }
}

TEST(SystemdNotifier, WithoutSystemdNothingIsSentAndABadAddressIsAnError) {
  EXPECT_TRUE(SystemdNotifier().Notify("READY=1"));
  for (const char* bad : {"relative/notify", "@", "vsock:2:1234"}) {
    auto r = SystemdNotifier(bad).Notify("READY=1");
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().message().find("NOTIFY_SOCKET"), std::string::npos) << r.error().message();
  }
  testsupport::TempDir dir;
  auto gone = SystemdNotifier((dir / "nobody-listens").string()).Notify("READY=1");
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().message().find("send to"), std::string::npos) << gone.error().message();
}

// Taken out of the environment, so the programs the service starts do not
// report to systemd in its name.
TEST(SystemdNotifier, TakesTheVariableOutOfTheEnvironment) {
  ::setenv("NOTIFY_SOCKET", "/run/systemd/notify", 1);
  const SystemdNotifier notifier = SystemdNotifier::FromEnvironment();
  EXPECT_TRUE(notifier.enabled());
  EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr);
  EXPECT_FALSE(SystemdNotifier::FromEnvironment().enabled());
}

}  // namespace
}  // namespace helperd
