#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace helperd {

// What OpenVPN itself says about a connection it runs, through its
// management interface: its state ("CONNECTED", "RECONNECTING", "WAIT"...),
// the bytes it received from the server, and the server's ping period.
//
// OpenVPN announces a restart (RECONNECTING) or an exit the moment it
// happens, but it restarts after a silent server only at its ping-restart,
// which the server pushes (often 60 or 120 s), and with persist-tun its
// device stays up meanwhile. A server that pings sends something at least
// every ping period; nothing received for longer than that, with some
// slack, is a server gone silent, whatever OpenVPN still calls its state.
class OpenVPNWatch {
 public:
  // One line from the management interface (without its line end), read
  // at `now`: real-time ">STATE:", ">BYTECOUNT:" and ">LOG:" notices, and
  // the plain lines that answer "state", "log" and "status 2".
  void onLine(std::string_view line, base::SteadyTime now);

  struct Verdict {
    bool up = false;
    std::string state;  // OpenVPN's state, empty before it said one
    // How long nothing has come from the server (while connected).
    base::Duration silentFor{0};
  };
  Verdict verdict(base::SteadyTime now) const;

  // The server's ping period (pushed, or the profile's own); zero when
  // none is known, and then silence is not judged.
  base::Duration ping() const { return ping_; }
  // The longest silence a connected tunnel may keep.
  static base::Duration silenceLimit(base::Duration ping);
  // How many times OpenVPN became connected.
  int connections() const { return connections_; }
  // The DNS servers and search domains the server pushed last ("dhcp-option
  // DNS/DNS6/DOMAIN/DOMAIN-SEARCH"), servers first; empty when it pushed none.
  const std::vector<std::string>& pushedDNS() const { return dns_; }
  // Whether OpenVPN sends its byte count every second for this connection
  // yet: it starts only when something wakes OpenVPN after the request,
  // which on an idle tunnel can take until the next ping.
  bool streaming() const { return streaming_; }

 private:
  std::string state_;
  std::uint64_t bytesIn_ = 0;
  bool counted_ = false;
  base::SteadyTime lastIn_{};
  base::Duration ping_{0};
  int connections_ = 0;
  std::vector<std::string> dns_;
  bool streaming_ = false;
};

// The ping period named by an OpenVPN log line: "Timers: ping 10,
// ping-restart 60" (2.6), or a pushed "ping 10" in "PUSH: Received control
// message: 'PUSH_REPLY,...'". None when the line names none.
std::optional<base::Duration> pingFromLog(std::string_view message);

// The DNS servers and then the search domains of a "PUSH: Received control
// message: 'PUSH_REPLY,...'" log line, each once in the order pushed; none
// for another line. Entries that are neither an address nor a plain domain
// name are left out.
std::optional<std::vector<std::string>> dnsFromLog(std::string_view message);

// A domain name as resolvers take it: dot-separated labels of letters,
// digits and hyphens, nothing a resolver's file or a command line would
// read as something else.
bool plainDomainName(std::string_view s);

// Where a management interface listens: a Unix socket in the tunnel's
// folder (Linux), or 127.0.0.1 with a password (Windows, where the folder
// holds the password file).
struct ManagementAddress {
  std::string unixPath;
  std::uint16_t port = 0;
  std::string password;
};

// One connection to a management interface.
class ManagementConn {
 public:
  virtual ~ManagementConn() = default;
  // Some bytes; 0 once the other side closed it.
  virtual base::Result<std::size_t> read(char* buf, std::size_t len) = 0;
  virtual base::Result<void> write(std::string_view data) = 0;
  // Ends a read waiting on another thread.
  virtual void shutdown() = 0;
};
using ManagementDialer = std::function<base::Result<std::unique_ptr<ManagementConn>>(const ManagementAddress&)>;
// The platform's sockets.
base::Result<std::unique_ptr<ManagementConn>> DialManagement(const ManagementAddress& addr);

// Follows one OpenVPN process through its management interface on a
// thread of its own: connects (retrying while OpenVPN starts), logs in
// where a password is set, asks for state changes, byte counts every second
// and the log, and keeps an OpenVPNWatch current. The connection ends when
// OpenVPN exits.
class OpenVPNManagement {
 public:
  OpenVPNManagement(ManagementAddress addr, ManagementDialer dial = DialManagement,
                    const base::Clock* clock = &base::systemClock());
  ~OpenVPNManagement();
  OpenVPNManagement(const OpenVPNManagement&) = delete;
  OpenVPNManagement& operator=(const OpenVPNManagement&) = delete;

  // Down once the connection ended.
  OpenVPNWatch::Verdict verdict() const;
  // What the server pushed last: OpenVPNWatch::pushedDNS.
  std::vector<std::string> pushedDNS() const;
  // Until OpenVPN sends its byte count every second, asks for the count
  // now (which also wakes OpenVPN to start sending it): called at each
  // status check, so what arrives is dated to a check, not to OpenVPN's
  // next ping.
  void refresh();
  // The connection ended (OpenVPN exited) or never came about.
  bool ended() const;
  // Sends one command ("signal SIGUSR1"); fails when not connected.
  base::Result<void> command(std::string_view line);
  // Waits until OpenVPN has told its state or the connection ended, at most
  // `limit`.
  void waitState(base::Duration limit);
  // Waits until the tunnel is up, the connection ends, `limit` passes or
  // `cancelled` says so (checked every 100 ms); true when up.
  bool waitUp(base::Duration limit, const std::function<bool()>& cancelled = {});

 private:
  void run();

  const ManagementAddress addr_;
  const ManagementDialer dial_;
  const base::Clock* clock_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  OpenVPNWatch watch_;
  std::unique_ptr<ManagementConn> conn_;
  bool connected_ = false;
  bool ended_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace helperd
