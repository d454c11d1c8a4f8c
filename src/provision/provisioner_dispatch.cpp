/*
 * Sends each provisioning call to the part that handles the connection's type: tunnels for OpenVPN
 * and WireGuard, system entries for L2TP and SSTP. routeOf makes the choice, and each method
 * decides what an empty or other type means for it. Certificate calls ignore the type and choose
 * between the helper and the certificate store. The parts are moved in at construction; gui, certs
 * and helper may be null and are tested before use, while entries is used directly and must be
 * set.
 */
#include "provision/provisioner_internal.h"

namespace provision {

namespace {

// Empty is kept apart from Other because Inspect, Connect and Disconnect pass untyped connections
// to the system entries, while Apply and Remove refuse both.
enum class Route { Tunnel, SystemEntry, Empty, Other };

Route routeOf(const vpnconn::Type& t) {
  if (t == vpnconn::TypeOpenVPN || t == vpnconn::TypeWireGuard) return Route::Tunnel;
  if (t == vpnconn::TypeL2TP || t == vpnconn::TypeSSTP) return Route::SystemEntry;
  if (t.empty()) return Route::Empty;
  return Route::Other;
}

// Wraps ErrUnsupported, so callers can still test for it with is() while the message says what was
// asked for.
base::Error unsupported(const std::string& what) {
  return base::Error::wrapping(vpnconn::ErrUnsupported.message() + ": " + what, vpnconn::ErrUnsupported);
}

base::Error certificatesUnavailable() {
  return unsupported("certificate stores are not available in this build");
}

class DispatchProvisioner final : public Provisioner {
 public:
  explicit DispatchProvisioner(PlatformParts parts) : p_(std::move(parts)) {}

  base::Result<void> Apply(const base::Context& ctx, const vpnconn::Connection& c, const vpnconn::Secrets& s) override {
    switch (routeOf(c.Type)) {
      case Route::Tunnel:
        // Handed over as it came; validateForApply runs here only for the other routes.
        return p_.tunnels.Apply(ctx, c, s);
      case Route::SystemEntry:
        if (auto r = validateForApply(c); !r) return r;
        return p_.entries->Apply(ctx, c, s);
      case Route::Empty:
      case Route::Other:
        break;
    }
    // The call fails either way, but this gives the more exact reason first. An imported
    // connection is reported as read-only and an empty type as missing, so only a valid connection
    // of another type gets the unsupported error.
    if (auto r = validateForApply(c); !r) return r;
    return base::fail(unsupported(c.Type + " provisioning is not available"));
  }

  base::Result<void> Remove(const base::Context& ctx, const vpnconn::Connection& c) override {
    // Stands before the routing, so an imported connection is refused whatever its type.
    if (!c.Managed) return base::fail(vpnconn::ErrImportedReadOnly);
    switch (routeOf(c.Type)) {
      case Route::Tunnel:
        return p_.tunnels.Remove(ctx, c);
      case Route::SystemEntry:
        return p_.entries->Remove(ctx, c);
      case Route::Empty:
      case Route::Other:
        break;
    }
    return base::fail(unsupported(c.Type + " provisioning is not available"));
  }

  base::Result<vpnconn::Inspection> Inspect(const base::Context& ctx, const vpnconn::Connection& c) override {
    switch (routeOf(c.Type)) {
      case Route::Tunnel:
        // Reported as provisioned on the strength of the GUI knowing the profile; the tunnel part
        // is not asked.
        if (guiProfile(c))
          return vpnconn::Inspection{std::string(vpnconn::ProvisionStateProvisioned), "imported OpenVPN GUI profile"};
        return p_.tunnels.Inspect(ctx, c);
      case Route::SystemEntry:
      case Route::Empty:
        return p_.entries->Inspect(ctx, c);
      case Route::Other:
        break;
    }
    // A state and not an error, so a caller can show such a connection next to the others.
    return vpnconn::Inspection{std::string(vpnconn::ProvisionStateUnsupported),
                               "provisioning for this VPN type is not available"};
  }

  base::Result<void> Connect(const base::Context& ctx, const vpnconn::Connection& c,
                             const vpnconn::Secrets& s) override {
    switch (routeOf(c.Type)) {
      case Route::Tunnel:
        if (guiProfile(c)) return p_.gui->Run(ctx, "connect", c);
        return p_.tunnels.Connect(ctx, c, s);
      case Route::SystemEntry:
      case Route::Empty: {
        auto r = p_.entries->Connect(ctx, c, s);
        // Adds the connection's name to this one error. The original is wrapped, so a test for
        // ErrNotProvisioned still matches; other errors pass through unchanged.
        if (!r && r.error().is(vpnconn::ErrNotProvisioned)) {
          return base::fail(base::Error::wrapping(vpnconn::ErrNotProvisioned.message() + ": " + c.Name, r.error()));
        }
        return r;
      }
      case Route::Other:
        break;
    }
    return base::fail(unsupported(c.Type + " connections are not available"));
  }

  base::Result<void> Disconnect(const base::Context& ctx, const vpnconn::Connection& c) override {
    switch (routeOf(c.Type)) {
      case Route::Tunnel:
        // Uses the same test as Connect, so a connection started through the GUI is also ended
        // there, as long as the GUI still has the profile.
        if (guiProfile(c)) return p_.gui->Run(ctx, "disconnect", c);
        return p_.tunnels.Disconnect(ctx, c);
      case Route::SystemEntry:
      case Route::Empty:
        return p_.entries->Disconnect(ctx, c);
      case Route::Other:
        break;
    }
    return base::fail(unsupported(c.Type + " connections are not available"));
  }

  base::Result<vpnconn::CertRef> ImportCACert(const base::Context&, const std::string& certificate) override {
    if (!p_.certs) return base::fail(certificatesUnavailable());
    return p_.certs->ImportCACertificate(certificate);
  }

  // Machine certificates need administrative rights, so the helper imports
  // them; the user's own go to the user's store.
  base::Result<vpnconn::CertRef> ImportCert(const base::Context& ctx, const std::string& pkcs12,
                                            const std::string& passphrase, bool machine) override {
    if (machine) {
      // There is no fallback to the user's store: without a helper the import fails, and the
      // certificate does not end up in a different place than requested.
      if (!p_.helper) return base::fail(vpnconn::ErrHelperRequired);
      return p_.helper->ImportMachineCert(ctx, pkcs12, passphrase);
    }
    if (!p_.certs) return base::fail(certificatesUnavailable());
    return p_.certs->ImportPKCS12(pkcs12, passphrase, false);
  }

  // Machine certificates go through the helper too, which removes only
  // those it imported itself.
  base::Result<void> RemoveCert(const base::Context& ctx, const vpnconn::CertRef& ref) override {
    if (ref.Store == certstore::StoreMachineMy) {
      // Comes before the helper test, so a reference that may not be removed is refused for that
      // reason even when there is no helper.
      if (auto r = certstore::checkRemovable(ref); !r) return r;
      if (!p_.helper) {
        return base::fail(base::Error::wrapping(
            vpnconn::ErrHelperRequired.message() + ": machine certificates are removed through the Telvix helper",
            vpnconn::ErrHelperRequired));
      }
      auto removed = p_.helper->RemoveMachineCert(ctx, ref);
      if (!removed) return base::fail(removed.error());
      // The helper has three answers: an error is passed on, false means the certificate was left
      // in place and becomes ErrCertKept, and true is success.
      if (!*removed) return base::fail(certstore::ErrCertKept);
      return base::ok();
    }
    if (!p_.certs) return base::fail(certificatesUnavailable());
    return p_.certs->RemoveCertificate(ref);
  }

 private:
  // An imported OpenVPN connection the OpenVPN GUI already knows is left to
  // the GUI.
  bool guiProfile(const vpnconn::Connection& c) const {
    // The null test has to come first. HasProfile comes last, so the GUI is asked only about
    // imported OpenVPN connections; WireGuard shares the tunnel route but never goes to the GUI.
    return p_.gui != nullptr && !c.Managed && c.Type == vpnconn::TypeOpenVPN && p_.gui->HasProfile(c.Name);
  }

  PlatformParts p_;
};

}  // namespace

std::shared_ptr<Provisioner> NewDispatchProvisioner(PlatformParts parts) {
  return std::make_shared<DispatchProvisioner>(std::move(parts));
}

}  // namespace provision
