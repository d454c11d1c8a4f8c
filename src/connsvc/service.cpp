// Save, Test, Remove and RemoveFromSystem over the store, the secret store
// and the provisioner.
#include <chrono>

#include "base/clock.h"
#include "base/encoding.h"
#include "certstore/certstore.h"
#include "connsvc/connsvc.h"
#include "vpnconn/errors.h"

namespace connsvc {

namespace {

base::Error fieldError(std::string field, std::string msg) {
  vpnconn::FieldErrors fe;
  fe.add(std::move(field), std::move(msg));
  return fe.error();
}

// Undoing a failed save must not depend on the deadline that may have
// ended it, yet must not hang either.
constexpr auto kRollbackTimeout = std::chrono::seconds(15);

base::Context rollbackContext() {
  return base::Context::background().withTimeout(kRollbackTimeout);
}

// The same bound for OS work a plain save does besides its own (moving a
// renamed connection), which the editor may run without a deadline.
base::Context boundedContext(const base::Context& ctx) {
  return ctx.withTimeout(kRollbackTimeout);
}

// The kind of OS object a type makes: the helper's tunnels (one per name,
// whatever their type) or the system's own VPN entries.
bool helperTunnel(const vpnconn::Type& t) {
  return t == vpnconn::TypeOpenVPN || t == vpnconn::TypeWireGuard;
}

// True only when the OS says plainly that it holds no object for the
// connection (the user removed it there): a rename has nothing to move then.
bool missingFromOS(provision::Provisioner& prov, const base::Context& ctx, const vpnconn::Connection& c) {
  auto seen = prov.Inspect(ctx, c);
  return seen && seen->State == vpnconn::ProvisionStateMissing;
}

void wipeSecrets(vpnconn::Secrets& s) {
  for (auto& [kind, value] : s) base::wipe(value);
}

// Wipes a set of secrets when it goes out of scope.
struct SecretsWiper {
  vpnconn::Secrets& s;
  ~SecretsWiper() { wipeSecrets(s); }
};

}  // namespace

base::Error certFieldError(std::string_view field, const base::Error& err) {
  if (err.as<vpnconn::FieldErrors>() != nullptr) return err;
  const auto state = vpnconn::StateForError(err).State;
  if (!state.empty() && state != vpnconn::ProvisionStateProvisioned) return err;
  return fieldError(std::string(field), "could not be imported (check the file and passphrase)");
}

ConnectionService::ConnectionService(std::shared_ptr<connstore::Store> store, std::shared_ptr<secret::Store> sec,
                                     std::shared_ptr<provision::Provisioner> prov, Now now)
    : store_(std::move(store)), sec_(std::move(sec)), prov_(std::move(prov)), now_(std::move(now)) {
  if (!now_) now_ = [] { return base::Time::fromWall(base::systemClock().now()); };
}

base::Result<void> ConnectionService::importCerts(const base::Context& ctx, vpnconn::Connection& conn,
                                                  vpnconn::Secrets& secrets, CertUpload* cert, CertUpload* caCert,
                                                  std::vector<vpnconn::CertRef>& imported) {
  if (cert == nullptr && caCert == nullptr) return base::ok();
  if (conn.Type == vpnconn::TypeWireGuard)
    return base::fail(fieldError("certificate", "WireGuard does not use certificates"));

  if (conn.Type == vpnconn::TypeOpenVPN) {
    // OpenVPN reads its certificates from the profile, so they become
    // secrets and nothing goes to the OS stores.
    if (cert != nullptr) {
      base::wipe(cert->Passphrase);
      auto pem = splitClientPEM(cert->Data);
      if (!pem) return base::fail(pem.error());
      secrets[std::string(vpnconn::SecretOVPNClientCert)] = std::move(pem->Certificate);
      secrets[std::string(vpnconn::SecretOVPNClientKey)] = std::move(pem->Key);
    }
    if (caCert != nullptr) {
      auto pem = certificatesPEM(caCert->Data);
      if (!pem) return base::fail(fieldError("caCertificate", pem.error().message()));
      secrets[std::string(vpnconn::SecretOVPNCACert)] = std::move(*pem);
    }
    return base::ok();
  }

  if (cert != nullptr) {
    const bool machine = conn.Type == vpnconn::TypeL2TP && conn.L2TP && conn.L2TP->MachineAuth == "cert";
    auto ref = prov_->ImportCert(ctx, cert->Data, cert->Passphrase, machine);
    base::wipe(cert->Passphrase);
    if (!ref) return base::fail(certFieldError("certificate", ref.error()));
    imported.push_back(*ref);
    conn.Cert = *ref;
  }
  if (caCert != nullptr) {
    auto ref = prov_->ImportCACert(ctx, caCert->Data);
    if (!ref) return base::fail(certFieldError("caCertificate", ref.error()));
    imported.push_back(*ref);
    conn.CACert = *ref;
  }
  return base::ok();
}

base::Result<vpnconn::Connection> ConnectionService::Save(const base::Context& ctx, SaveRequest req) {
  vpnconn::Connection conn = std::move(req.Connection);
  if (auto v = conn.Validate(); !v) return base::fail(v.error());
  if (conn.ID.empty()) {
    auto id = vpnconn::NewID();
    if (!id) return base::fail(base::wrap("create connection ID", id.error()));
    conn.ID = *id;
  }
  vpnconn::Secrets fresh = std::move(req.Secrets);
  const SecretsWiper wipeFresh{fresh};

  // Everything below is undone when a later step fails, so that a failed
  // save leaves the OS stores, the secret store and the store file as they
  // were. Certificates the stores already held (not Owned) are left alone.
  std::vector<vpnconn::CertRef> imported;
  if (auto r = importCerts(ctx, conn, fresh, req.Cert.get(), req.CACert.get(), imported); !r) {
    rollBackCerts(imported);
    return base::fail(r.error());
  }

  auto stored = connstore::LoadSecrets(sec_.get(), conn);
  if (!stored) {
    rollBackCerts(imported);
    return base::fail(base::wrap("read stored secrets", stored.error()));
  }
  const SecretsWiper wipeStored{*stored};
  vpnconn::Secrets merged = *stored;
  const SecretsWiper wipeMerged{merged};
  for (const auto& [kind, value] : fresh) merged[kind] = value;

  // A provisioned connection whose name changes, or whose type needs
  // another kind of OS object, gets a new one: the old one is removed once
  // the new one is in place, so no entry or running tunnel is left behind
  // that Telvix no longer knows. (A type of the same kind changes the
  // object in place, as any other setting does.)
  const std::optional<vpnconn::Connection> previous = store_->Get(conn.ID);
  const bool sameKind = previous && helperTunnel(previous->Type) == helperTunnel(conn.Type);
  const bool moving = conn.Managed && previous && previous->Managed && !previous->ProvisionedAt.isZero() &&
                      (previous->Name != conn.Name || !sameKind);

  bool applied = false;
  bool firstProvisioning = false;
  if (conn.Managed && req.Apply) {
    firstProvisioning = conn.ProvisionedAt.isZero() || moving;
    // The new name is checked like a first provisioning: an object of that
    // name that this connection did not make is never taken over.
    vpnconn::Connection target = conn;
    if (moving) target.ProvisionedAt = base::Time{};
    if (auto r = prov_->Apply(ctx, target, merged); !r) {
      rollBackCerts(imported);
      return base::fail(r.error());
    }
    applied = true;
    conn.ProvisionedAt = now_().utc();
  } else if (moving && !sameKind) {
    // Saved without Apply as another kind: the old object cannot serve the
    // new definition, which is provisioned anew by Apply. The old one goes
    // below.
    conn.ProvisionedAt = base::Time{};
  } else if (moving && !missingFromOS(*prov_, boundedContext(ctx), *previous)) {
    // Renamed without Apply: the OS object takes the new name with the
    // settings it had, so the connection still connects by its name and
    // the changes wait for Apply as usual.
    vpnconn::Connection moved = *previous;
    moved.Name = conn.Name;
    moved.ProvisionedAt = base::Time{};  // the new name gets no object it did not make
    if (auto r = prov_->Apply(boundedContext(ctx), moved, *stored); !r) {
      rollBackCerts(imported);
      return base::fail(base::wrap("rename " + previous->Name + " on the system to " + conn.Name, r.error()));
    }
    applied = true;
    firstProvisioning = true;
    if (conn.ProvisionedAt.isZero()) conn.ProvisionedAt = previous->ProvisionedAt;
  }

  // Removes what this save placed under a name that had none before.
  auto removeNew = [&](const base::Context& rctx) {
    if (applied && firstProvisioning) (void)prov_->Remove(rctx, conn);
  };
  bool oldRemoved = false;
  if (moving && (applied || !sameKind)) {
    const auto octx = boundedContext(ctx);
    // A running connection under the old name is taken down first: a
    // phonebook entry can go while its connection stays up.
    (void)prov_->Disconnect(octx, *previous);
    if (auto r = prov_->Remove(octx, *previous); !r && !r.error().is(vpnconn::ErrNotProvisioned)) {
      removeNew(rollbackContext());
      rollBackCerts(imported);
      const std::string what = previous->Name != conn.Name ? previous->Name + " (the old name)"
                                                           : previous->Name + " (its " + previous->Type + " form)";
      return base::fail(base::wrap("remove " + what + " from the system", r.error()));
    }
    oldRemoved = true;
  }

  auto rollBackAll = [&] {
    rollBackSecrets(conn, *stored, fresh);
    const auto rctx = rollbackContext();
    removeNew(rctx);
    if (((applied && !firstProvisioning) || oldRemoved) && previous && !previous->ProvisionedAt.isZero()) {
      // Put the OS object back the way the stored definition has it.
      (void)prov_->Apply(rctx, *previous, *stored);
    }
    rollBackCerts(imported);
  };

  if (!fresh.empty()) {
    if (auto r = connstore::SaveSecrets(sec_.get(), fresh, conn); !r) {
      rollBackAll();
      return base::fail(r.error());
    }
  }
  if (auto r = store_->Put(conn); !r) {
    rollBackAll();
    return base::fail(r.error());
  }
  return conn;
}

void ConnectionService::rollBackSecrets(const vpnconn::Connection& conn, const vpnconn::Secrets& before,
                                        const vpnconn::Secrets& written) {
  if (!sec_) return;
  for (const auto& [kind, value] : written) {
    if (value.empty()) continue;  // never written
    const secret::Ref ref{conn.ID, kind};
    if (const auto it = before.find(kind); it != before.end()) {
      (void)sec_->Set(ref, it->second);
    } else {
      (void)sec_->Delete(ref);
    }
  }
}

void ConnectionService::rollBackCerts(const std::vector<vpnconn::CertRef>& imported) {
  const auto rctx = rollbackContext();
  for (const auto& ref : imported) {
    if (ref.Owned) (void)prov_->RemoveCert(rctx, ref);
  }
}

base::Result<void> ConnectionService::Test(const base::Context& ctx, const vpnconn::Connection& conn,
                                           const vpnconn::Secrets& secrets) {
  auto merged = connstore::LoadSecrets(sec_.get(), conn);
  if (!merged) return base::fail(base::wrap("read stored secrets", merged.error()));
  const SecretsWiper wipe{*merged};
  for (const auto& [kind, value] : secrets) (*merged)[kind] = value;
  return prov_->Connect(ctx, conn, *merged);
}

base::Result<void> ConnectionService::Remove(const base::Context& ctx, const vpnconn::Connection& conn,
                                             bool removeFromOS, bool removeCerts) {
  if (removeFromOS && conn.Managed) {
    if (auto r = prov_->Remove(ctx, conn); !r && !r.error().is(vpnconn::ErrNotProvisioned)) return r;
  }
  if (removeCerts) {
    for (const auto* ref : {&conn.Cert, &conn.CACert}) {
      if (!*ref || !(*ref)->Owned) continue;
      if (auto r = prov_->RemoveCert(ctx, **ref); !r && !r.error().is(certstore::ErrCertKept)) return r;
    }
  }
  return store_->Delete(conn.ID);
}

base::Result<vpnconn::Connection> ConnectionService::RemoveFromSystem(const base::Context& ctx,
                                                                      const vpnconn::Connection& conn) {
  if (auto r = prov_->Remove(ctx, conn); !r && !r.error().is(vpnconn::ErrNotProvisioned)) return base::fail(r.error());
  vpnconn::Connection updated = conn;
  updated.ProvisionedAt = base::Time{};
  if (store_->Get(updated.ID)) {
    if (auto r = store_->Put(updated); !r) return base::fail(r.error());
  }
  return updated;
}

}  // namespace connsvc
