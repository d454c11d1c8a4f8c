#include "base/fs.h"
#include "provision/provisioner_internal.h"

namespace provision {

std::string userHomeDir() {
  return base::getEnv("HOME");
}

std::shared_ptr<Provisioner> NewProvisioner(ProvisionerOptions opts) {
  if (opts.DryRun) return NewDryRunProvisioner();
  opts = withDefaults(std::move(opts));
  // NetworkManager owns L2TP and SSTP definitions here; tunnels still go
  // through the helper. There is no OpenVPN GUI on Linux.
  return NewDispatchProvisioner(PlatformParts{
      NewNetworkManagerEntries(opts.Runner),
      TunnelProvisioner(opts.Helper, opts.Logger, linuxTunnelRuntime),
      nullptr,
      certstore::NewPlatformStores(),
      opts.Helper,
  });
}

}  // namespace provision
