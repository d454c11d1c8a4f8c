/*
 * Builds the Windows provisioner, which joins RAS entries, helper tunnels and the OpenVPN GUI
 * behind one dispatcher.
 */
#include "base/fs.h"
#include "vpnconn/provisioner_internal.h"
#include "vpnconn/ras_api.h"

namespace vpnconn {

std::string userHomeDir() {
  return base::getEnv("USERPROFILE");
}

std::shared_ptr<Provisioner> NewProvisioner(ProvisionerOptions opts) {
  if (opts.DryRun) return NewDryRunProvisioner();
  // Must run before the parts are built, since two of them take opts.Runner, which may still be
  // empty here.
  opts = withDefaults(std::move(opts));
  auto phonebook = std::make_shared<RasPhonebook>(NewSystemRasApi(), opts.Phonebook);
  return NewDispatchProvisioner(PlatformParts{
      NewRasEntries(std::move(phonebook), opts.Runner, opts.Logger),
      TunnelProvisioner(opts.Helper, opts.Logger, windowsTunnelRuntime),
      NewWindowsOpenVPNGui(opts.Runner),
  });
}

}  // namespace vpnconn
