#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "helper/dialer.h"
#include "helper/errors.h"
#include "ipc/protocol.h"
#include "netlock/policy.h"

namespace helper {

// The client side of the helper protocol: one connection per request, one
// JSON line each way. It keeps no state between calls and is safe to use
// from any number of threads at once. No call has a time limit of its own;
// only the context ends a call that hangs.
class Client final : public netlock::Locker {
 public:
  explicit Client(std::shared_ptr<Dialer> dialer) : dialer_(std::move(dialer)) {}

  // One exchange. On failure the error says why (transport failures wrap
  // ErrHelperUnavailable, helper refusals carry a RemoteError).
  base::Result<ipc::Response> Call(const base::Context& ctx, const ipc::Request& req) const;

  base::Result<void> Lock(const base::Context& ctx, const netlock::Policy& policy) override;
  base::Result<void> Unlock(const base::Context& ctx) override;
  // False only for a call that failed before anything was sent: no dialer,
  // a request over the size limit, or a helper that could not be reached.
  bool RequestSent(const base::Error& err) const override;
  base::Result<void> Heartbeat(const base::Context& ctx) const;
  base::Result<std::string> Version(const base::Context& ctx) const;
  base::Result<ipc::Response> Status(const base::Context& ctx) const;

 private:
  std::shared_ptr<Dialer> dialer_;
};

}  // namespace helper
