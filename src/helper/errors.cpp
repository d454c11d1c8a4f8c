/*
 * Translates errors of helper calls into those vpnconn defines. A transport failure is tested
 * first, then the code of a RemoteError. Each new error wraps the vpnconn one, so callers can test
 * for it with base::is, and its text begins with that error's message.
 */
#include "helper/errors.h"

#include "ipc/protocol.h"
#include "vpnconn/errors.h"

namespace helper {

const base::Error ErrHelperUnavailable("Telvix helper unavailable");

base::Error mapHelperError(const base::Error& err) {
  if (base::is(err, ErrHelperUnavailable)) {
    return base::Error::wrapping(vpnconn::ErrHelperRequired.message() + ": " + err.message(),
                                 vpnconn::ErrHelperRequired);
  }
  if (const auto* remote = err.as<ipc::RemoteError>()) {
    if (remote->Code == ipc::CodeVersion) {
      return base::Error::wrapping(
          vpnconn::ErrHelperRequired.message() + ": helper version mismatch; update the helper",
          vpnconn::ErrHelperRequired);
    }
    if (remote->Code == ipc::CodeUnsupported) {
      return base::Error::wrapping(vpnconn::ErrUnsupported.message() + ": " + remote->Message, vpnconn::ErrUnsupported);
    }
    if (remote->Code == ipc::CodeUnauthorized) {
      return base::Error::wrapping(
          vpnconn::ErrHelperRequired.message() + ": this user is not allowed to use the helper",
          vpnconn::ErrHelperRequired);
    }
  }
  // Errors without a RemoteError, and remote codes not handled above, pass through unchanged.
  return err;
}

}  // namespace helper
