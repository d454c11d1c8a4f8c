/*
 * Supplies what the provisioners share: the mapping from errors to states, the checks made before
 * a change, option defaults, and a provisioner that does nothing. TunnelProvisioner::Apply shows
 * the intended order: validateForApply first, then a lookup of the OS object, then guardExisting
 * with the result, and only then the change. StateForError serves the reporting side, where an
 * error may simply describe the state of a connection.
 */
#include "vpnconn/provisioner.h"

#include <chrono>

#include "vpnconn/provisioner_internal.h"

namespace vpnconn {

const base::Error ErrUnsupported("VPN type is not supported on this operating system");
const base::Error ErrManagedByOS("VPN connections are managed by the operating system");
const base::Error ErrHelperRequired("Telvix helper is required but unavailable");
const base::Error ErrImportedReadOnly("imported connections are never modified by Telvix");
const base::Error ErrNotProvisioned("connection is not provisioned on this system");
const base::Error ErrNameConflict(
    "an OS VPN connection with this name already exists; import it or choose another name");

base::Error NewRuntimeError(std::string package) {
  std::string text = "required VPN runtime is not installed: " + package;
  return base::Error::withDetail(std::move(text), RuntimeError{std::move(package)});
}

CommandRunner ExecRunner() {
  return [](const base::Context& ctx, const std::string& program, const std::vector<std::string>& args,
            const base::RunOptions& opts) { return base::runProcess(ctx, program, args, opts); };
}

Inspection StateForError(const std::optional<base::Error>& err) {
  if (!err) return {std::string(ProvisionStateProvisioned), ""};
  // Found by attached type and not by identity, because each runtime error is built anew with its
  // own package: NewRuntimeError("OpenVPN") gives the detail "OpenVPN".
  if (const auto* rt = err->as<RuntimeError>()) return {std::string(ProvisionStateNeedsRuntime), rt->Package};
  if (err->is(ErrHelperRequired)) return {std::string(ProvisionStateNeedsHelper), "install the Telvix helper"};
  if (err->is(ErrManagedByOS)) {
    return {std::string(ProvisionStateManagedByOS), "configure the VPN in the system settings"};
  }
  if (err->is(ErrUnsupported))
    return {std::string(ProvisionStateUnsupported), "not supported on this operating system"};
  if (err->is(ErrNotProvisioned)) return {std::string(ProvisionStateMissing), "not present on this system"};
  return {};
}

base::Result<void> validateForApply(const Connection& c) {
  // Comes before validation, so an imported connection is refused as read-only even when its
  // fields would not validate.
  if (!c.Managed) return base::fail(ErrImportedReadOnly);
  if (auto v = c.Validate(); !v) return v;
  if (c.Type.empty()) return base::fail("connection type is required");
  return base::ok();
}

base::Result<void> guardExisting(bool exists, const Connection& c) {
  // A zero ProvisionedAt means that no earlier provisioning is recorded, so an object found under
  // this name is not taken over. Once the time is set, the existing object is accepted and may be
  // updated or removed.
  if (exists && c.ProvisionedAt.isZero()) {
    FieldErrors fe;
    // The conflict is put on the "name" field, as Validate does with a malformed name.
    fe.add("name", ErrNameConflict.message());
    return base::fail(fe.error());
  }
  return base::ok();
}

ProvisionerOptions withDefaults(ProvisionerOptions opts) {
  // Calling an empty std::function throws, so a missing runner is replaced before the options are
  // handed on.
  if (!opts.Runner) opts.Runner = ExecRunner();
  // Zero is the member's initial value, so an unset wait becomes 10 minutes, and so does a
  // negative one.
  if (opts.ProfileWait <= base::Duration::zero()) opts.ProfileWait = std::chrono::minutes(10);
  return opts;
}

namespace {

class DryRunProvisioner final : public Provisioner {
 public:
  base::Result<void> Apply(const base::Context&, const Connection&, const Secrets&) override { return base::ok(); }
  base::Result<void> Connect(const base::Context&, const Connection&, const Secrets&) override { return base::ok(); }
  base::Result<void> Disconnect(const base::Context&, const Connection&) override { return base::ok(); }
  base::Result<CertRef> ImportCACert(const base::Context&, const std::string&) override { return dryRunCert(); }
  base::Result<CertRef> ImportCert(const base::Context&, const std::string&, const std::string&, bool) override {
    return dryRunCert();
  }
  base::Result<Inspection> Inspect(const base::Context&, const Connection&) override {
    return Inspection{std::string(ProvisionStateProvisioned), "dry-run"};
  }
  base::Result<void> Remove(const base::Context&, const Connection&) override { return base::ok(); }
  base::Result<void> RemoveCert(const base::Context&, const CertRef&) override { return base::ok(); }

 private:
  // Store and Thumbprint must not be empty: Connection::Validate requires both once the reference
  // is kept in a connection.
  static CertRef dryRunCert() {
    CertRef ref;
    ref.Store = "dry-run";
    ref.Thumbprint = "dry-run";
    ref.Subject = "dry-run";
    return ref;
  }
};

}  // namespace

std::shared_ptr<Provisioner> NewDryRunProvisioner() {
  return std::make_shared<DryRunProvisioner>();
}

}  // namespace vpnconn
