#include "helperd/server.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ipc/service_codec.h"

namespace helperd {

std::string ReplyLine(const ipc::Response& r) {
  std::string line = ipc::EncodeResponse(r);
  if (line.size() + 1 > ipc::MaxLineBytes) {
    line = ipc::EncodeResponse(Service::Failure(ipc::CodeBackendFailed, "reply exceeds size limit"));
  }
  line.push_back('\n');
  return line;
}

namespace {

// The request line without its line feed, or the reply that explains why
// there is none.
struct LineOrReply {
  std::string line;
  std::optional<ipc::Response> reply;
};

LineOrReply readLine(Conn& conn, base::SteadyTime deadline) {
  LineOrReply out;
  out.line.resize(ipc::MaxLineBytes);
  std::size_t have = 0;
  for (;;) {
    if (have == out.line.size()) {
      out.reply = Service::Failure(CodeTooLarge, "request exceeds size limit");
      return out;
    }
    auto n = conn.read(out.line.data() + have, out.line.size() - have, deadline);
    if (!n) {
      out.reply = Service::Failure(CodeTimeout, "request not received in time");
      return out;
    }
    if (*n == 0) {
      out.reply = Service::Failure(CodeBadRequest, "request ended without a line feed");
      return out;
    }
    const auto from = out.line.begin() + static_cast<std::ptrdiff_t>(have);
    const auto to = from + static_cast<std::ptrdiff_t>(*n);
    if (auto lf = std::find(from, to, '\n'); lf != to) {
      out.line.resize(static_cast<std::size_t>(lf - out.line.begin()));
      return out;
    }
    have += *n;
  }
}

}  // namespace

void ServeConn(const base::Context& ctx, Conn& conn, Service& service, const ServeOptions& opts) {
  // Anyone may connect; a caller who may not use the service is answered
  // at once, before a byte is read, so it cannot hold a connection slot
  // for the whole read deadline.
  if (!service.Authorized(conn.peer())) {
    (void)conn.writeAll(ReplyLine(Service::Unauthorized()), std::chrono::steady_clock::now() + opts.writeTimeout);
    return;
  }
  const auto readDeadline = std::chrono::steady_clock::now() + opts.readTimeout;
  LineOrReply in = readLine(conn, readDeadline);
  ipc::Response reply;
  if (in.reply) {
    reply = *in.reply;
  } else {
    // The request's context ends when the client hangs up.
    const base::Context request = ctx.withCancel();
    const base::Context watching = base::Context::background().withCancel();
    std::thread watch([&] { conn.watchHangup(watching, [&] { request.cancel(); }); });
    reply = service.Handle(request, conn.peer(), in.line);
    watching.cancel();
    watch.join();
    request.cancel();
  }
  // Requests may carry tunnel secrets.
  std::fill(in.line.begin(), in.line.end(), '\0');
  (void)conn.writeAll(ReplyLine(reply), std::chrono::steady_clock::now() + opts.writeTimeout);
}

base::Result<void> Serve(const base::Context& ctx, Listener& listener, Service& service, logging::Logger logger,
                         ServeOptions opts) {
  struct Tracker {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t active = 0;
  };
  auto tracker = std::make_shared<Tracker>();
  base::Result<void> result = base::ok();
  for (;;) {
    auto conn = listener.Accept(ctx);
    if (!conn) {
      if (ctx.done()) break;
      logger.warn("accept failed", {logging::Error(conn.error())});
      // A failing accept (out of descriptors) must not spin.
      if (ctx.waitFor(std::chrono::milliseconds(100))) break;
      continue;
    }
    {
      std::unique_lock lock(tracker->mu);
      if (tracker->active >= opts.maxConnections) {
        lock.unlock();
        (void)(*conn)->writeAll(ReplyLine(Service::Failure(CodeBusy, "too many requests at once; try again")),
                                std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
        continue;
      }
      ++tracker->active;
    }
    std::thread([ctx, c = std::shared_ptr<Conn>(std::move(*conn)), &service, opts, tracker]() mutable {
      ServeConn(ctx, *c, service, opts);
      c.reset();
      std::lock_guard lock(tracker->mu);
      --tracker->active;
      tracker->cv.notify_all();
    }).detach();
  }
  std::unique_lock lock(tracker->mu);
  tracker->cv.wait(lock, [&] { return tracker->active == 0; });
  return result;
}

}  // namespace helperd
