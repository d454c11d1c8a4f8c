#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "helperd/service.h"
#include "logging/logger.h"

namespace helperd {

// One accepted connection. The peer is identified by the OS when the
// connection is accepted (SO_PEERCRED, the pipe client's token).
class Conn {
 public:
  virtual ~Conn() = default;
  virtual const Peer& peer() const = 0;
  // Bytes read, 0 when the client ended the stream; fails once `deadline`
  // passes without data.
  virtual base::Result<std::size_t> read(char* buf, std::size_t len, base::SteadyTime deadline) = 0;
  // Writes all of `data` or fails, at the latest at `deadline`.
  virtual base::Result<void> writeAll(std::string_view data, base::SteadyTime deadline) = 0;
  // Blocks until `ctx` ends or the client goes away (closes its end),
  // whichever comes first; calls `gone` in the second case. A request the
  // client gave up on is then dropped instead of acted on later.
  virtual void watchHangup(const base::Context& ctx, const std::function<void()>& gone) {
    (void)gone;
    ctx.wait();
  }
};

// Where clients connect: the Unix socket, the named pipe.
class Listener {
 public:
  virtual ~Listener() = default;
  // The next connection; fails with the context's error once ctx ends.
  virtual base::Result<std::unique_ptr<Conn>> Accept(const base::Context& ctx) = 0;
};

struct ServeOptions {
  // A client has this long to send its whole request line.
  base::Duration readTimeout = std::chrono::seconds(5);
  // And this long to take the reply.
  base::Duration writeTimeout = std::chrono::seconds(5);
  // Connections served at once; more are answered "busy" at once.
  std::size_t maxConnections = 32;
};

// Accepts connections until ctx ends and serves each on a task of its own,
// so a slow or silent client holds up nobody else. Returns once every
// connection has been answered or dropped.
base::Result<void> Serve(const base::Context& ctx, Listener& listener, Service& service, logging::Logger logger,
                         ServeOptions opts = {});

// Reads one request line from `conn`, lets `service` answer it and writes
// the reply line (exposed for tests).
void ServeConn(const base::Context& ctx, Conn& conn, Service& service, const ServeOptions& opts);

// The reply as a line: encoded, bounded and ended by a line feed.
std::string ReplyLine(const ipc::Response& r);

}  // namespace helperd
