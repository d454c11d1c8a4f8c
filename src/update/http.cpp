/*
 * Holds the request checks and error texts that do not depend on a platform's HTTP library. A
 * client checks the address, derives the request's context and wraps failures with the address.
 */
#include "update/http.h"

#include "base/text.h"

namespace update {

const base::Error ErrBodyTooLarge("response body too large");

base::Result<void> checkURL(std::string_view url) {
  const std::string lower = base::asciiLower(url);
  std::string_view rest;
  if (base::startsWith(lower, "https://")) {
    rest = url.substr(8);
  } else if (base::startsWith(lower, "http://")) {
    rest = url.substr(7);
  } else {
    return base::fail("unsupported protocol scheme in " + base::quote(url) + " (want http or https)");
  }
  const std::size_t end = rest.find_first_of("/?#");
  if (rest.substr(0, end).empty()) return base::fail("no host in request URL " + base::quote(url));
  for (const char c : url) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and be
    // refused as control characters.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
      return base::fail("invalid character in request URL " + base::quote(url));
    }
  }
  return base::ok();
}

// Both branches derive a new context, so the earlier of the caller's deadline and the time-out
// ends the request.
base::Context requestContext(const base::Context& ctx, base::Duration overallTimeout) {
  if (overallTimeout > base::Duration::zero()) return ctx.withTimeout(overallTimeout);
  return ctx.withCancel();
}

base::Error transportError(std::string_view url, const base::Error& cause) {
  return base::wrap("get " + base::quote(url), cause);
}

}  // namespace update
