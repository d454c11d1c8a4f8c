#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace update {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  // Absolute http:// or https:// address. Redirects are followed (at most
  // 10), never from https to plain http.
  std::string url;
  std::vector<Header> headers;
  // A body larger than this fails the request.
  std::uint64_t maxBodyBytes = 16u << 20;
};

// Receives one response. `start` comes once, with the final status after
// redirects, before any body bytes; returning false skips the body (the
// request then ends successfully with that status). `write` receives the
// body in chunks; an error from it aborts the transfer and is returned by
// Get as is.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  virtual bool start(int status) = 0;
  virtual base::Result<void> write(std::string_view chunk) = 0;
};

// One HTTP GET at a time per call; implementations are safe to share
// between threads. The context bounds the whole request: when it ends, a
// running transfer stops and Get fails with an error wrapping the context's
// error. Certificates are always verified for https.
class HTTPClient {
 public:
  virtual ~HTTPClient() = default;
  // Returns the final HTTP status.
  virtual base::Result<int> Get(const base::Context& ctx, const Request& req, ResponseSink& sink) = 0;
};

// The platform client (libcurl on Linux, WinHTTP on Windows). A positive
// `overallTimeout` bounds each request in addition to its context, like the
// time-out of a whole client; zero means only the context bounds it.
std::shared_ptr<HTTPClient> NewDefaultHTTPClient(base::Duration overallTimeout = base::Duration::zero());

// Error wrapped by Get when the body exceeds Request::maxBodyBytes.
extern const base::Error ErrBodyTooLarge;

// Collects a body in memory; start() accepts every status.
class StringSink : public ResponseSink {
 public:
  bool start(int) override { return true; }
  base::Result<void> write(std::string_view chunk) override {
    body.append(chunk);
    return base::ok();
  }
  std::string body;
};

// Checks the parts of an address the clients rely on: "http" or "https"
// scheme and a host. Returns the failure text.
base::Result<void> checkURL(std::string_view url);

// The context of one request: `ctx`, further bounded by `overallTimeout`
// when positive.
base::Context requestContext(const base::Context& ctx, base::Duration overallTimeout);

// "get <url>: <cause>", keeping the cause for identity tests.
base::Error transportError(std::string_view url, const base::Error& cause);

}  // namespace update
