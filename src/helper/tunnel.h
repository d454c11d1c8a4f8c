#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "helper/client.h"
#include "ipc/protocol.h"
#include "vpnconn/connection.h"
#include "vpnconn/errors.h"
#include "vpnconn/tunnel_helper.h"

namespace helper {

// Largest PKCS #12 blob sent for a machine certificate.
inline constexpr std::size_t MaxMachineCertBytes = 32 * 1024;

// The program's tunnel helper: OpenVPN and WireGuard tunnels and machine
// certificates, done by the privileged helper over the client.
class ConnectionHelper final : public vpnconn::TunnelHelper {
 public:
  explicit ConnectionHelper(std::shared_ptr<Client> client) : client_(std::move(client)) {}

  base::Result<void> ApplyTunnel(const base::Context& ctx, const vpnconn::Connection& c,
                                 const vpnconn::Secrets& s) override;
  base::Result<vpnconn::CertRef> ImportMachineCert(const base::Context& ctx, const std::string& pkcs12,
                                                   const std::string& passphrase) override;
  base::Result<void> RemoveTunnel(const base::Context& ctx, const vpnconn::Connection& c) override;
  base::Result<void> TunnelDown(const base::Context& ctx, const vpnconn::Connection& c) override;
  base::Result<std::vector<netlock::Endpoint>> TunnelEndpoints(const base::Context& ctx,
                                                               const vpnconn::Connection& c) override;
  base::Result<vpnconn::TunnelState> TunnelStatus(const base::Context& ctx, const vpnconn::Connection& c) override;
  base::Result<void> TunnelUp(const base::Context& ctx, const vpnconn::Connection& c) override;
  base::Result<bool> RemoveMachineCert(const base::Context& ctx, const vpnconn::CertRef& ref) override;

 private:
  base::Result<ipc::Response> call(const base::Context& ctx, const ipc::Request& req) const;
  base::Result<void> simple(const base::Context& ctx, std::string_view op, const vpnconn::Connection& c) const;

  std::shared_ptr<Client> client_;
};

// Name and type of a helper tunnel: (name, type).
base::Result<std::pair<std::string, std::string>> tunnelIdentity(const vpnconn::Connection& c);

// The self-contained definition the helper installs for a managed OpenVPN
// or WireGuard connection, checked with Validate.
base::Result<ipc::TunnelSpec> TunnelSpecFor(const vpnconn::Connection& c, const vpnconn::Secrets& secrets);

}  // namespace helper
