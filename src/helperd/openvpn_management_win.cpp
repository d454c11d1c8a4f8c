// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include "base/win.h"
#include "base/winsock.h"
#include "helperd/openvpn_management.h"

namespace helperd {
namespace {

using base::win::wsaError;

// Owns the socket from a successful connect until destruction.
class TcpConn final : public ManagementConn {
 public:
  explicit TcpConn(SOCKET s) : s_(s) {}
  ~TcpConn() override { closesocket(s_); }

  base::Result<std::size_t> read(char* buf, std::size_t len) override {
    // Returns 0 once OpenVPN closes its side, which run() takes as the end of the connection, just
    // like an error.
    const int n = recv(s_, buf, static_cast<int>(len), 0);
    if (n < 0) return base::fail(wsaError("read management interface"));
    return static_cast<std::size_t>(n);
  }

  base::Result<void> write(std::string_view data) override {
    while (!data.empty()) {
      // send may accept fewer bytes than given: if 4 of 9 go out, the next pass sends the other 5.
      const int n = send(s_, data.data(), static_cast<int>(data.size()), 0);
      if (n <= 0) return base::fail(wsaError("write management interface"));
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return base::ok();
  }

  // Wakes a recv blocked on another thread but keeps the handle open, so that thread never uses a
  // closed socket; the destructor closes it.
  void shutdown() override { ::shutdown(s_, SD_BOTH); }

 private:
  SOCKET s_;
};

}  // namespace

// OpenVPN for Windows listens on 127.0.0.1 and asks for the password that
// the tunnel's folder holds.
base::Result<std::unique_ptr<ManagementConn>> DialManagement(const ManagementAddress& addr) {
  // Winsock has to be started before any socket call can succeed.
  if (!base::win::startWinsock()) return base::fail("management interface: Winsock is unavailable");
  if (addr.port == 0) return base::fail("management port is not set");
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return base::fail(wsaError("open management socket"));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(addr.port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    // The message is built before closesocket, which may replace Winsock's last error.
    auto err = wsaError("connect 127.0.0.1:" + std::to_string(addr.port));
    closesocket(s);
    return base::fail(err);
  }
  return std::unique_ptr<ManagementConn>(std::make_unique<TcpConn>(s));
}

}  // namespace helperd
