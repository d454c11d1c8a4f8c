// The management interface as OpenVPN for Windows offers it: 127.0.0.1 and
// a password, through the real sockets (a stand-in server in the test).
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include <gtest/gtest.h>

#include <thread>

#include "helperd/openvpn_management.h"

namespace helperd {
namespace {

using namespace std::chrono_literals;

TEST(ManagementWin, LogsInOverLoopbackAndFollowsTheState) {
  WSADATA data;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  std::string received;
  std::thread server([&] {
    SOCKET c = accept(listener, nullptr, nullptr);
    auto sendText = [&](const std::string& t) { send(c, t.data(), static_cast<int>(t.size()), 0); };
    sendText("ENTER PASSWORD:");
    char buf[512];
    while (received.find("s3cret\n") == std::string::npos) {
      const int n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      received.append(buf, n);
    }
    sendText("SUCCESS: password is correct\r\n");
    while (received.find("state\n", received.find("log on all")) == std::string::npos) {
      const int n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      received.append(buf, n);
    }
    sendText("1800000000,CONNECTED,SUCCESS,10.8.0.2,198.51.100.7,1194,,\r\nEND\r\n");
    std::this_thread::sleep_for(200ms);
    closesocket(c);  // OpenVPN exits
  });
  {
    OpenVPNManagement m({.port = ntohs(a.sin_port), .password = "s3cret"});
    EXPECT_TRUE(m.waitUp(10s));
    for (int i = 0; i < 200 && !m.ended(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(m.ended()) << "OpenVPN exited";
    EXPECT_FALSE(m.verdict().up);
    EXPECT_FALSE(m.waitUp(10s));
  }
  server.join();
  closesocket(listener);
  EXPECT_EQ(received.substr(0, 45), "s3cret\nlog on all\nstate on\nbytecount 1\nstate\n") << received;

  // Nothing listens: the dial fails.
  EXPECT_FALSE(DialManagement({.port = ntohs(a.sin_port), .password = "x"}));
}

}  // namespace
}  // namespace helperd
