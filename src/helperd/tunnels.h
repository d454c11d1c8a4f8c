#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ipc/protocol.h"
#include "ipc/tunnel_spec.h"
#include "logging/logger.h"
#include "netlock/endpoint.h"

namespace helperd {

// Managed OpenVPN and WireGuard tunnels and the machine certificate store.
// The service hands over only checked input: a spec that passed
// TunnelSpec::Validate, names that pass the tunnel-name rule, a type of
// "openvpn" or "wireguard". An error carrying an ipc::RemoteError keeps its
// code in the reply; any other error is "backend_failed".
class TunnelOps {
 public:
  virtual ~TunnelOps() = default;
  // "up", "down" or "missing".
  virtual base::Result<std::string> Status(const base::Context& ctx, const std::string& name,
                                           const std::string& type) = 0;
  virtual base::Result<std::vector<netlock::Endpoint>> Endpoints(const base::Context& ctx, const std::string& name) = 0;
  virtual base::Result<void> Apply(const base::Context& ctx, const ipc::TunnelSpec& spec) = 0;
  virtual base::Result<void> Remove(const base::Context& ctx, const std::string& name, const std::string& type) = 0;
  virtual base::Result<void> Up(const base::Context& ctx, const std::string& name, const std::string& type) = 0;
  virtual base::Result<void> Down(const base::Context& ctx, const std::string& name, const std::string& type) = 0;
  virtual base::Result<ipc::CertRef> ImportMachineCert(const base::Context& ctx,
                                                       const ipc::MachineCertRequest& req) = 0;
  // Removes a machine certificate this service imported (thumbprint in any
  // case); one it did not import is kept and fails with "cert_kept".
  virtual base::Result<void> RemoveMachineCert(const base::Context& ctx, const std::string& thumbprint);
  // Stops every tunnel this service started (uninstall).
  virtual base::Result<void> StopAll(const base::Context& ctx) = 0;
  // The interface names of every tunnel this service made, up or not: the
  // network lock lets their traffic through. None where tunnel interfaces
  // are not named by the service.
  virtual std::vector<std::string> Interfaces() { return {}; }
  // The interface names of the tunnels running now (an OpenVPN process
  // that runs, a WireGuard interface that exists), whether or not the
  // interface is up yet. None where tunnel interfaces are not named by the
  // service.
  virtual std::vector<std::string> RunningInterfaces() { return {}; }
};

// This service version manages no tunnels: every operation answers
// "unsupported" and says so; StopAll has nothing to stop.
std::shared_ptr<TunnelOps> NewUnsupportedTunnels();

// An error that the reply carries with `code` and `message`.
base::Error codedError(std::string_view code, std::string message);

}  // namespace helperd

namespace helperd {

// The platform's tunnels: on Linux OpenVPN processes this service starts and
// watches itself and WireGuard interfaces it makes, each from the files in
// its own folder under `root` (root only), and machine certificates
// unpacked into the root-only folder store under `certDir`. Other platforms
// manage none yet.
struct TunnelOptions {
  std::string root;     // "/var/lib/telvix/tunnels" when empty
  std::string certDir;  // the machine certificate store; "/var/lib/telvix/certificates" when empty
  logging::Logger logger;
};
std::shared_ptr<TunnelOps> NewPlatformTunnels(const TunnelOptions& opts);

}  // namespace helperd
