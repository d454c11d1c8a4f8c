/*
 * Provisions tunnels by asking the privileged helper to do the work, and adds the checks that
 * decide whether it may. Apply and Remove query the tunnel's status before they change anything,
 * and Inspect turns the same status into a reported state. Connect and Disconnect pass straight
 * through to the helper. The helper may be absent, so each of these operations tests helper_
 * before using it.
 */
#include "vpnconn/provisioner_internal.h"

namespace vpnconn {

TunnelProvisioner::TunnelProvisioner(std::shared_ptr<TunnelHelper> helper, logging::Logger logger, RuntimeCheck runtime)
    : helper_(std::move(helper)), logger_(std::move(logger)), runtime_(std::move(runtime)) {
  // An empty check is replaced by one that accepts every type, so Apply and Inspect can call
  // runtime_ without testing it.
  if (!runtime_) runtime_ = [](const Type&) { return base::ok(); };
}

base::Result<bool> TunnelProvisioner::exists(const base::Context& ctx, const Connection& c) const {
  // helper_ must be set here; Apply and Remove test it before they call exists().
  auto state = helper_->TunnelStatus(ctx, c);
  if (!state) return base::fail(state.error());
  return *state != TunnelStateMissing;
}

base::Result<void> TunnelProvisioner::Apply(const base::Context& ctx, const Connection& c, const Secrets& s) const {
  if (auto r = validateForApply(c); !r) return r;
  // The runtime is checked before the helper, so when both are missing the runtime is reported
  // first. Inspect keeps the same order.
  if (auto r = runtime_(c.Type); !r) return r;
  if (!helper_) return base::fail(ErrHelperRequired);
  auto present = exists(ctx, c);
  if (!present) return base::fail(present.error());
  if (auto r = guardExisting(*present, c); !r) return r;
  if (auto r = helper_->ApplyTunnel(ctx, c, s); !r) return r;
  logger_.info("provisioned helper tunnel", {logging::String("connection", c.Name), logging::String("type", c.Type)});
  return base::ok();
}

base::Result<void> TunnelProvisioner::Remove(const base::Context& ctx, const Connection& c) const {
  if (!c.Managed) return base::fail(ErrImportedReadOnly);
  if (!helper_) return base::fail(ErrHelperRequired);
  auto present = exists(ctx, c);
  if (!present) return base::fail(present.error());
  // Removing an absent tunnel succeeds, so a removal can be repeated. This comes before
  // guardExisting, which would otherwise refuse a definition that was never provisioned.
  if (!*present) return base::ok();
  if (auto r = guardExisting(true, c); !r) return r;
  if (auto r = helper_->RemoveTunnel(ctx, c); !r) return r;
  logger_.info("removed helper tunnel", {logging::String("connection", c.Name)});
  return base::ok();
}

base::Result<Inspection> TunnelProvisioner::Inspect(const base::Context& ctx, const Connection& c) const {
  if (auto r = runtime_(c.Type); !r) return StateForError(r.error());
  if (!helper_) return Inspection{std::string(ProvisionStateNeedsHelper), "install the Telvix helper"};
  auto state = helper_->TunnelStatus(ctx, c);
  if (!state) {
    Inspection mapped = StateForError(state.error());
    // A failure that maps to no state is passed on as an error; one that does, such as
    // ErrNotProvisioned, becomes an ordinary result.
    if (mapped.State.empty() || mapped.State == ProvisionStateProvisioned) return base::fail(state.error());
    return mapped;
  }
  if (*state == TunnelStateMissing)
    return Inspection{std::string(ProvisionStateMissing), "no " + c.Type + " tunnel with this name"};
  if (c.Managed && !c.ProvisionedAt.isZero()) {
    return Inspection{std::string(ProvisionStateProvisioned), c.Type + " tunnel is installed"};
  }
  // The tunnel exists but this managed definition was never provisioned. Apply would refuse it
  // through guardExisting, so the same conflict text is shown here.
  if (c.Managed) return Inspection{std::string(ProvisionStateNeedsUpdate), ErrNameConflict.message()};
  return Inspection{std::string(ProvisionStateProvisioned), "imported " + c.Type + " tunnel"};
}

base::Result<void> TunnelProvisioner::Connect(const base::Context& ctx, const Connection& c, const Secrets&) const {
  // Imported tunnels are started too, and the helper reports a missing
  // runtime itself.
  if (!helper_) return base::fail(ErrHelperRequired);
  return helper_->TunnelUp(ctx, c);
}

base::Result<void> TunnelProvisioner::Disconnect(const base::Context& ctx, const Connection& c) const {
  if (!helper_) return base::fail(ErrHelperRequired);
  return helper_->TunnelDown(ctx, c);
}

}  // namespace vpnconn
