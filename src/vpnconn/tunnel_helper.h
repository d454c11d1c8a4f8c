#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "netlock/endpoint.h"
#include "vpnconn/connection.h"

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
};

}  // namespace vpnconn
