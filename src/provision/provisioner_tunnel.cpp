/*
 * Installs, removes, inspects and switches tunnels by passing the work to the privileged helper.
 * Apply and Remove first ask the helper whether the tunnel exists and refuse one this definition
 * did not create; connecting and disconnecting skip that, so imported tunnels work too. The helper
 * may be absent: changes and switching then fail with ErrHelperRequired, while Inspect reports the
 * need for it as a state. No tunnel state is cached here.
 */
#include "provision/provisioner_internal.h"

namespace provision {

TunnelProvisioner::TunnelProvisioner(std::shared_ptr<vpnconn::TunnelHelper> helper, logging::Logger logger,
                                     RuntimeCheck runtime)
    : helper_(std::move(helper)), logger_(std::move(logger)), runtime_(std::move(runtime)) {
  // Calling an empty std::function throws, so a missing check becomes one that passes for every
  // type.
  if (!runtime_) runtime_ = [](const vpnconn::Type&) { return base::ok(); };
}

// Callers must have checked helper_ for null. A failed status query is an error and is not read as
// "absent", which would let Apply past guardExisting.
base::Result<bool> TunnelProvisioner::exists(const base::Context& ctx, const vpnconn::Connection& c) const {
  auto state = helper_->TunnelStatus(ctx, c);
  if (!state) return base::fail(state.error());
  return *state != vpnconn::TunnelStateMissing;
}

base::Result<void> TunnelProvisioner::Apply(const base::Context& ctx, const vpnconn::Connection& c,
                                            const vpnconn::Secrets& s) const {
  // The checks run from local to remote: definition, runtime, helper, then ownership, so a bad
  // definition never reaches the helper.
  if (auto r = validateForApply(c); !r) return r;
  if (auto r = runtime_(c.Type); !r) return r;
  if (!helper_) return base::fail(vpnconn::ErrHelperRequired);
  auto present = exists(ctx, c);
  if (!present) return base::fail(present.error());
  if (auto r = guardExisting(*present, c); !r) return r;
  if (auto r = helper_->ApplyTunnel(ctx, c, s); !r) return r;
  logger_.info("provisioned helper tunnel", {logging::String("connection", c.Name), logging::String("type", c.Type)});
  return base::ok();
}

base::Result<void> TunnelProvisioner::Remove(const base::Context& ctx, const vpnconn::Connection& c) const {
  if (!c.Managed) return base::fail(vpnconn::ErrImportedReadOnly);
  if (!helper_) return base::fail(vpnconn::ErrHelperRequired);
  auto present = exists(ctx, c);
  if (!present) return base::fail(present.error());
  // An absent tunnel counts as removed, so a repeated call succeeds.
  if (!*present) return base::ok();
  if (auto r = guardExisting(true, c); !r) return r;
  if (auto r = helper_->RemoveTunnel(ctx, c); !r) {
    logger_.warn("could not remove helper tunnel", {logging::String("connection", c.Name), logging::Error(r.error())});
    return r;
  }
  logger_.info("removed helper tunnel", {logging::String("connection", c.Name)});
  return base::ok();
}

base::Result<vpnconn::Inspection> TunnelProvisioner::Inspect(const base::Context& ctx,
                                                             const vpnconn::Connection& c) const {
  // Checked before the helper, so a missing runtime is reported even when the helper is missing
  // too.
  if (auto r = runtime_(c.Type); !r) return vpnconn::StateForError(r.error());
  if (!helper_)
    return vpnconn::Inspection{std::string(vpnconn::ProvisionStateNeedsHelper), "install the Telvix helper"};
  auto state = helper_->TunnelStatus(ctx, c);
  if (!state) {
    vpnconn::Inspection mapped = vpnconn::StateForError(state.error());
    // A failed query must not read as provisioned or as a blank state, so those mappings give way
    // to the error itself.
    if (mapped.State.empty() || mapped.State == vpnconn::ProvisionStateProvisioned) return base::fail(state.error());
    return mapped;
  }
  if (*state == vpnconn::TunnelStateMissing)
    return vpnconn::Inspection{std::string(vpnconn::ProvisionStateMissing), "no " + c.Type + " tunnel with this name"};
  if (c.Managed && !c.ProvisionedAt.isZero()) {
    return vpnconn::Inspection{std::string(vpnconn::ProvisionStateProvisioned), c.Type + " tunnel is installed"};
  }
  // The tunnel exists but this definition never applied it, the case in which guardExisting
  // refuses Apply.
  if (c.Managed)
    return vpnconn::Inspection{std::string(vpnconn::ProvisionStateNeedsUpdate), vpnconn::ErrNameConflict.message()};
  return vpnconn::Inspection{std::string(vpnconn::ProvisionStateProvisioned), "imported " + c.Type + " tunnel"};
}

base::Result<void> TunnelProvisioner::Connect(const base::Context& ctx, const vpnconn::Connection& c,
                                              const vpnconn::Secrets&) const {
  // Imported tunnels are started too, and the helper reports a missing
  // runtime itself.
  if (!helper_) return base::fail(vpnconn::ErrHelperRequired);
  return helper_->TunnelUp(ctx, c);
}

base::Result<void> TunnelProvisioner::Disconnect(const base::Context& ctx, const vpnconn::Connection& c) const {
  if (!helper_) return base::fail(vpnconn::ErrHelperRequired);
  return helper_->TunnelDown(ctx, c);
}

}  // namespace provision
