#pragma once

// Linux only: how the service tells systemd where it stands (the notify
// protocol of a Type=notify unit: datagrams of "KEY=value" lines sent to
// the socket named in NOTIFY_SOCKET).

#include <string>
#include <string_view>

#include "base/error.h"

namespace helperd {

class SystemdNotifier {
 public:
  // `address` is a socket path ("/run/systemd/notify") or an abstract name
  // ("@..."); empty: not started by systemd, nothing is sent.
  explicit SystemdNotifier(std::string address = {}) : address_(std::move(address)) {}

  // Takes NOTIFY_SOCKET out of the environment. Called once, before any
  // thread starts: the tunnel programs the service starts (OpenVPN speaks
  // the same protocol) must not inherit it and report in the service's name.
  static SystemdNotifier FromEnvironment();

  bool enabled() const { return !address_.empty(); }
  // Sends `state` ("READY=1", "STOPPING=1", "STATUS=..."); without an
  // address this does nothing and succeeds.
  base::Result<void> Notify(std::string_view state) const;

 private:
  std::string address_;
};

}  // namespace helperd
