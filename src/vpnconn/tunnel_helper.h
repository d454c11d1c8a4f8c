#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "netlock/endpoint.h"
#include "vpnconn/connection.h"
#include "vpnconn/errors.h"

namespace vpnconn {

// Tunnel operations served by the privileged helper.
class TunnelHelper {
 public:
  virtual ~TunnelHelper() = default;
  virtual base::Result<void> ApplyTunnel(const base::Context& ctx, const Connection& c, const Secrets& s) = 0;
  virtual base::Result<CertRef> ImportMachineCert(const base::Context& ctx, const std::string& pkcs12,
                                                  const std::string& passphrase) = 0;
  virtual base::Result<void> RemoveTunnel(const base::Context& ctx, const Connection& c) = 0;
  virtual base::Result<void> TunnelDown(const base::Context& ctx, const Connection& c) = 0;
  virtual base::Result<std::vector<netlock::Endpoint>> TunnelEndpoints(const base::Context& ctx,
                                                                       const Connection& c) = 0;
  virtual base::Result<TunnelState> TunnelStatus(const base::Context& ctx, const Connection& c) = 0;
  virtual base::Result<void> TunnelUp(const base::Context& ctx, const Connection& c) = 0;
  // Removes a machine certificate through the helper: true when it is gone
  // (or was not there any more), false when the helper keeps it because
  // it did not import it. Helpers that cannot do it say so.
  virtual base::Result<bool> RemoveMachineCert(const base::Context&, const CertRef&) {
    return base::fail(base::Error::wrapping(
        ErrUnsupported.message() + ": this helper does not remove machine certificates", ErrUnsupported));
  }
};

}  // namespace vpnconn
