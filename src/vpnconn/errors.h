#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "vpnconn/connection.h"

namespace vpnconn {

// Sentinel errors of provisioning, tested by identity. They are part of the
// record's vocabulary because the helper client, the provisioners, the
// monitor and the user interface all tell them apart.
extern const base::Error ErrUnsupported;
extern const base::Error ErrManagedByOS;
extern const base::Error ErrHelperRequired;
extern const base::Error ErrImportedReadOnly;
extern const base::Error ErrNotProvisioned;
extern const base::Error ErrNameConflict;

// Attached to the error of a VPN runtime (OpenVPN, WireGuard) that is not
// installed; Package says what to install. The error's text is
// "required VPN runtime is not installed: " + Package.
struct RuntimeError {
  std::string Package;
};
base::Error NewRuntimeError(std::string package);

// What Inspect reports: how far the OS matches a definition.
struct Inspection {
  ProvisionState State;
  std::string Detail;
};

// Maps an error to the state Inspect reports for it: no error is
// "provisioned"; a missing runtime, helper, OS ownership, unsupported type
// and missing object have their own states; anything else gives an empty
// state (a real failure, not a state).
Inspection StateForError(const std::optional<base::Error>& err);

}  // namespace vpnconn
