/*
 * Holds the shared provisioning errors and turns an error back into the state shown for a
 * connection. The constants are told apart by identity through is(), while a missing runtime is
 * recognised by its attached RuntimeError.
 */
#include "vpnconn/errors.h"

namespace vpnconn {

const base::Error ErrUnsupported("VPN type is not supported on this operating system");
const base::Error ErrManagedByOS("VPN connections are managed by the operating system");
const base::Error ErrHelperRequired("Telvix helper is required but unavailable");
const base::Error ErrImportedReadOnly("imported connections are never modified by Telvix");
const base::Error ErrNotProvisioned("connection is not provisioned on this system");
const base::Error ErrNameConflict(
    "an OS VPN connection with this name already exists; import it or choose another name");

base::Error NewRuntimeError(std::string package) {
  // The text copies package before the next line moves it into the attached RuntimeError; built
  // afterwards, it would read a moved-from string.
  std::string text = "required VPN runtime is not installed: " + package;
  return base::Error::withDetail(std::move(text), RuntimeError{std::move(package)});
}

Inspection StateForError(const std::optional<base::Error>& err) {
  if (!err) return {std::string(ProvisionStateProvisioned), ""};
  if (const auto* rt = err->as<RuntimeError>()) return {std::string(ProvisionStateNeedsRuntime), rt->Package};
  if (err->is(ErrHelperRequired)) return {std::string(ProvisionStateNeedsHelper), "install the Telvix helper"};
  if (err->is(ErrManagedByOS)) {
    return {std::string(ProvisionStateManagedByOS), "configure the VPN in the system settings"};
  }
  if (err->is(ErrUnsupported))
    return {std::string(ProvisionStateUnsupported), "not supported on this operating system"};
  if (err->is(ErrNotProvisioned)) return {std::string(ProvisionStateMissing), "not present on this system"};
  // ErrNameConflict and ErrImportedReadOnly end here too, with an empty state that tells the
  // caller this is a failure.
  return {};
}

}  // namespace vpnconn
