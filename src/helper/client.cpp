#include "helper/client.h"

#include <cstring>
#include <vector>

#include "base/encoding.h"
#include "base/wiped_buffer.h"
#include "netlock/json.h"

namespace helper {

namespace {

base::Error unavailable(std::string_view detail) {
  return base::Error::wrapping(ErrHelperUnavailable.message() + ": " + std::string(detail), ErrHelperUnavailable);
}

// Marks the failures that happen before a request is sent, so RequestSent
// can tell them apart without changing their texts or what they wrap.
const base::Error& notReached() {
  static const base::Error e = base::Error::wrapping(ErrHelperUnavailable.message(), ErrHelperUnavailable);
  return e;
}

const base::Error& requestTooLarge() {
  static const base::Error e("helper request exceeds size limit");
  return e;
}

base::Error dialFailed(const base::Error& cause) {
  return base::Error::wrapping(ErrHelperUnavailable.message() + ": " + cause.message(), notReached());
}

// Writes the whole line; a write that neither fails nor makes progress
// would otherwise spin for ever.
std::optional<base::Error> writeAll(Conn& conn, std::string_view data) {
  while (!data.empty()) {
    auto n = conn.write(data.data(), data.size());
    if (!n) return n.error();
    if (*n == 0) return base::Error("short write");
    data.remove_prefix(std::min(*n, data.size()));
  }
  return std::nullopt;
}

// Reads up to and including the first line feed into `buf`.
base::Result<std::string_view> readLine(Conn& conn, std::vector<char>& buf, const base::Context& ctx) {
  std::size_t used = 0;
  for (;;) {
    if (used == buf.size()) return base::fail("helper response exceeds size limit");
    auto n = conn.read(buf.data() + used, buf.size() - used);
    if (!n) {
      if (ctx.done()) return base::fail(unavailable("response unavailable"));
      return base::fail(unavailable("response read failed"));
    }
    if (*n == 0) return base::fail(unavailable("response unavailable"));
    const char* start = buf.data() + used;
    used += *n;
    if (const void* lf = std::memchr(start, '\n', *n)) {
      return std::string_view(buf.data(), static_cast<const char*>(lf) - buf.data() + 1);
    }
  }
}

}  // namespace

base::Result<ipc::Response> Client::Call(const base::Context& ctx, const ipc::Request& req) const {
  if (!dialer_) return base::fail(ErrHelperUnavailable);

  auto encoded = ipc::EncodeRequest(req);
  if (!encoded) return base::fail(base::wrap("encode helper request", encoded.error()));
  // Tunnel and certificate requests carry secrets. The line goes into a
  // buffer sized once, which is wiped when it goes on every way out of this
  // call; the encoder's copy is wiped at once.
  base::WipedBytes line;
  const bool fits = encoded->size() + 1 <= ipc::MaxLineBytes;
  if (fits) {
    line.reserve(encoded->size() + 1);
    line.assign(encoded->begin(), encoded->end());
    line.push_back('\n');
  }
  base::wipe(*encoded);
  if (!fits) return base::fail(requestTooLarge());

  auto dialed = dialer_->DialContext(ctx);
  if (!dialed) return base::fail(dialFailed(dialed.error()));
  std::shared_ptr<Conn> conn = std::move(*dialed);

  // Ending the context closes the connection, which ends a pending write
  // or read; leaving closes it in any case.
  base::Subscription watch = ctx.onDone([conn] { conn->close(); });
  struct Finish {
    Conn& conn;
    base::Subscription& watch;
    ~Finish() {
      conn.close();
      watch.reset();
    }
  } finish{*conn, watch};

  // The request is written on the calling thread: a line is at most
  // MaxLineBytes, which the socket's or pipe's buffer takes whole, and the
  // helper reads the whole line before it answers. A write that fails is
  // not the end: a helper that refuses a request answers and closes
  // without reading it all, and that answer is the call's outcome.
  const std::optional<base::Error> writeErr = writeAll(*conn, std::string_view(line.data(), line.size()));

  std::vector<char> buf(ipc::MaxLineBytes);
  auto got = readLine(*conn, buf, ctx);
  if (!got) return base::fail(got.error());
  if (writeErr && ctx.done()) return base::fail(unavailable("request write failed"));

  auto resp = ipc::DecodeResponse(*got);
  if (!resp) return base::fail(resp.error());
  return ipc::CheckResponse(std::move(*resp));
}

base::Result<void> Client::Lock(const base::Context& ctx, const netlock::Policy& policy) {
  auto r = Call(ctx, ipc::Request{.Op = std::string(ipc::OpLock), .Policy = netlock::EncodePolicy(policy)});
  if (!r) return base::fail(r.error());
  return base::ok();
}

base::Result<void> Client::Unlock(const base::Context& ctx) {
  auto r = Call(ctx, ipc::Request{.Op = std::string(ipc::OpUnlock)});
  if (!r) return base::fail(r.error());
  return base::ok();
}

bool Client::RequestSent(const base::Error& err) const {
  return !(err.sameAs(ErrHelperUnavailable) || base::is(err, notReached()) || err.sameAs(requestTooLarge()));
}

base::Result<void> Client::Heartbeat(const base::Context& ctx) const {
  auto r = Call(ctx, ipc::Request{.Op = std::string(ipc::OpHeartbeat)});
  if (!r) return base::fail(r.error());
  return base::ok();
}

base::Result<std::string> Client::Version(const base::Context& ctx) const {
  auto r = Call(ctx, ipc::Request{.Op = std::string(ipc::OpVersion)});
  if (!r) return base::fail(r.error());
  return std::move(r->Version);
}

base::Result<ipc::Response> Client::Status(const base::Context& ctx) const {
  return Call(ctx, ipc::Request{.Op = std::string(ipc::OpStatus)});
}

}  // namespace helper
