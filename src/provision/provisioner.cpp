/*
 * Holds the groundwork for provisioners: the runner for real programs, checks that guard a change,
 * option defaults, and a provisioner that reports success without doing anything.
 */
#include "provision/provisioner.h"

#include <chrono>

#include "provision/provisioner_internal.h"

namespace provision {

CommandRunner ExecRunner() {
  return [](const base::Context& ctx, const std::string& program, const std::vector<std::string>& args,
            const base::RunOptions& opts) { return base::runProcess(ctx, program, args, opts); };
}

base::Result<void> validateForApply(const vpnconn::Connection& c) {
  // Tested first, so an imported connection is reported as read-only and not by whatever its
  // fields may lack.
  if (!c.Managed) return base::fail(vpnconn::ErrImportedReadOnly);
  if (auto v = c.Validate(); !v) return v;
  if (c.Type.empty()) return base::fail("connection type is required");
  return base::ok();
}

base::Result<void> guardExisting(bool exists, const vpnconn::Connection& c) {
  // An object that exists while ProvisionedAt is zero was not recorded as set up from this
  // definition, so it is treated as a name conflict and not overwritten. With a time set, the same
  // object passes and can be updated. The error is tied to the "name" field.
  if (exists && c.ProvisionedAt.isZero()) {
    vpnconn::FieldErrors fe;
    fe.add("name", vpnconn::ErrNameConflict.message());
    return base::fail(fe.error());
  }
  return base::ok();
}

ProvisionerOptions withDefaults(ProvisionerOptions opts) {
  // Calling an empty std::function throws, so a runner is filled in before anyone uses the
  // options.
  if (!opts.Runner) opts.Runner = ExecRunner();
  // Negative values count as unset too: minus 5 seconds becomes 10 minutes, so the wait cannot be
  // turned off this way.
  if (opts.ProfileWait <= base::Duration::zero()) opts.ProfileWait = std::chrono::minutes(10);
  return opts;
}

namespace {

// Keeps no state and looks at no argument, so even an imported or invalid connection gets success
// here.
class DryRunProvisioner final : public Provisioner {
 public:
  base::Result<void> Apply(const base::Context&, const vpnconn::Connection&, const vpnconn::Secrets&) override {
    return base::ok();
  }
  base::Result<void> Connect(const base::Context&, const vpnconn::Connection&, const vpnconn::Secrets&) override {
    return base::ok();
  }
  base::Result<void> Disconnect(const base::Context&, const vpnconn::Connection&) override { return base::ok(); }
  base::Result<vpnconn::CertRef> ImportCACert(const base::Context&, const std::string&) override {
    return dryRunCert();
  }
  base::Result<vpnconn::CertRef> ImportCert(const base::Context&, const std::string&, const std::string&,
                                            bool) override {
    return dryRunCert();
  }
  base::Result<vpnconn::Inspection> Inspect(const base::Context&, const vpnconn::Connection&) override {
    return vpnconn::Inspection{std::string(vpnconn::ProvisionStateProvisioned), "dry-run"};
  }
  base::Result<void> Remove(const base::Context&, const vpnconn::Connection&) override { return base::ok(); }
  base::Result<void> RemoveCert(const base::Context&, const vpnconn::CertRef&) override { return base::ok(); }

 private:
  // Both imports return this same fixed reference, so callers get filled fields to work with.
  static vpnconn::CertRef dryRunCert() {
    vpnconn::CertRef ref;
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

}  // namespace provision
