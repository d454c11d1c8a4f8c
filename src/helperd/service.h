#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "helperd/lock.h"
#include "helperd/store.h"
#include "helperd/tunnels.h"
#include "ipc/protocol.h"
#include "logging/logger.h"

namespace helperd {

// Who is on the other end of a connection, as the OS vouches for it.
struct Peer {
  std::string Principal;    // numeric user id (Linux) or user SID (Windows)
  bool Privileged = false;  // root / LocalSystem: always allowed
};

// Error codes of the replies beyond the protocol's own.
inline constexpr std::string_view CodeBadRequest = "bad_request";
inline constexpr std::string_view CodeInvalidPolicy = "invalid_policy";
inline constexpr std::string_view CodeInvalidTunnel = "invalid_tunnel";
inline constexpr std::string_view CodeTooLarge = "request_too_large";
inline constexpr std::string_view CodeTimeout = "timeout";
inline constexpr std::string_view CodeBusy = "busy";

// The service core, the same on every OS: one request line in, one reply
// out. It trusts nothing the client checked: every request is authorised,
// decoded strictly and validated again before anything acts on it.
class Service {
 public:
  Service(std::shared_ptr<LockManager> lock, std::shared_ptr<SettingsStore> settings,
          std::shared_ptr<TunnelOps> tunnels, logging::Logger logger, std::string version,
          const base::Clock* clock = &base::systemClock());

  // Whether `peer` may use the service at all: root/LocalSystem or the
  // user recorded at install time. A refused caller is logged once a
  // minute at most, with the number of refusals since the last line.
  bool Authorized(const Peer& peer);
  // The reply to one request line (without its line feed).
  ipc::Response Handle(const base::Context& ctx, const Peer& peer, std::string_view line);

  // A reply that carries an error code and message.
  static ipc::Response Failure(std::string_view code, std::string message);
  static ipc::Response Unauthorized();

 private:
  ipc::Response dispatch(const base::Context& ctx, const ipc::Request& req);
  ipc::Response lock(const base::Context& ctx, const ipc::Request& req);
  ipc::Response tunnelOp(const base::Context& ctx, const ipc::Request& req);
  // After a tunnel was made, removed, started or stopped: the lock lets
  // through exactly the tunnels that run now.
  ipc::Response syncLock(ipc::Response reply);
  void logRefusal(const std::string& principal);

  std::shared_ptr<LockManager> lock_;
  std::shared_ptr<SettingsStore> settings_;
  std::shared_ptr<TunnelOps> tunnels_;
  logging::Logger logger_;
  std::string version_;
  const base::Clock* clock_;

  struct Refusals {
    base::SteadyTime logged{};
    std::int64_t unlogged = 0;
  };
  std::mutex refusedMu_;
  std::map<std::string, Refusals> refused_;
};

// A refused caller is logged at most this often.
inline constexpr base::Duration RefusalLogInterval = std::chrono::minutes(1);

// The reply for a failed operation: the error's own code when it carries
// one (ipc::RemoteError), otherwise "backend_failed" with its text.
ipc::Response replyForError(const base::Error& err);

}  // namespace helperd
