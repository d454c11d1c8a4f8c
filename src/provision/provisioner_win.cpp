/*
 * Assembles the Windows provisioner: RAS entries, helper tunnels, the OpenVPN GUI and the
 * certificate stores go into one dispatcher, unless a dry run is asked for.
 */
#include "base/fs.h"
#include "provision/provisioner_internal.h"
#include "ras/ras_api.h"

namespace provision {

std::string userHomeDir() {
  return base::getEnv("USERPROFILE");
}

std::shared_ptr<Provisioner> NewProvisioner(ProvisionerOptions opts) {
  if (opts.DryRun) return NewDryRunProvisioner();
  // The parts below read opts, so the defaults go in first.
  opts = withDefaults(std::move(opts));
  auto phonebook = std::make_shared<ras::RasPhonebook>(ras::NewPlatformRasApi(), opts.Phonebook);
  return NewDispatchProvisioner(PlatformParts{
      NewRasEntries(std::move(phonebook), opts.Runner, opts.Logger),
      TunnelProvisioner(opts.Helper, opts.Logger, windowsTunnelRuntime),
      NewOpenVPNGui(opts.Runner),
      certstore::NewPlatformStores(),
      opts.Helper,
  });
}

}  // namespace provision
