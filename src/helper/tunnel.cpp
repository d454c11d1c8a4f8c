#include "helper/tunnel.h"

#include "base/encoding.h"
#include "helper/errors.h"

namespace helper {

namespace {

base::Error fieldError(std::string field, std::string msg) {
  vpnconn::FieldErrors fe;
  fe.add(std::move(field), std::move(msg));
  return fe.error();
}

// The secret of a kind, empty when absent.
std::string secret(const vpnconn::Secrets& s, std::string_view kind) {
  auto it = s.find(kind);
  return it == s.end() ? std::string() : it->second;
}

// Copies a secret into the spec when it has a value.
void copySecret(const vpnconn::Secrets& from, vpnconn::Secrets& to, std::string_view kind) {
  if (auto it = from.find(kind); it != from.end() && !it->second.empty()) to.emplace(std::string(kind), it->second);
}

base::Result<void> fillOpenVPN(const vpnconn::Connection& c, const vpnconn::Secrets& secrets, ipc::TunnelSpec& spec) {
  const vpnconn::OpenVPNOptions opts = c.OpenVPN.value_or(vpnconn::OpenVPNOptions{});
  spec.Username = c.Username;
  spec.OpenVPN = ipc::OpenVPNSpec{
      .Proto = opts.Proto.empty() ? std::string("udp") : opts.Proto,
      .Remotes = c.OpenVPNRemotes(),
      .NeedsUserPass = opts.NeedsUserPass,
      .TLSMode = opts.TLSMode,
      .Ciphers = opts.Ciphers,
      .Extra = opts.Extra,
  };
  constexpr const char* kUserPassMsg = "is required when the server asks for a username and password";
  if (opts.NeedsUserPass) {
    if (c.Username.empty()) return base::fail(fieldError("username", kUserPassMsg));
    if (!secrets.contains(vpnconn::SecretPassword)) return base::fail(fieldError("password", kUserPassMsg));
    copySecret(secrets, spec.Secrets, vpnconn::SecretPassword);
  }
  if ((opts.TLSMode == "auth" || opts.TLSMode == "crypt") && secret(secrets, vpnconn::SecretTLSKey).empty()) {
    return base::fail(fieldError("openvpn.tlsKey", "is required for tls-auth or tls-crypt"));
  }
  if (!secrets.contains(vpnconn::SecretOVPNCACert)) {
    return base::fail(fieldError("caCertificate", "OpenVPN needs the CA certificate (PEM) from the .ovpn file"));
  }
  const bool hasCert = secrets.contains(vpnconn::SecretOVPNClientCert);
  const bool hasKey = secrets.contains(vpnconn::SecretOVPNClientKey);
  if (hasCert != hasKey) {
    return base::fail(fieldError("certificate", "OpenVPN needs both the client certificate and its key"));
  }
  if (!hasCert && !opts.NeedsUserPass) {
    return base::fail(fieldError("certificate", "OpenVPN needs a client certificate or a username and password"));
  }
  for (auto kind : {vpnconn::SecretTLSKey, vpnconn::SecretOVPNCACert, vpnconn::SecretOVPNClientCert,
                    vpnconn::SecretOVPNClientKey}) {
    copySecret(secrets, spec.Secrets, kind);
  }
  return base::ok();
}

base::Result<void> fillWireGuard(const vpnconn::Connection& c, const vpnconn::Secrets& secrets, ipc::TunnelSpec& spec) {
  const vpnconn::WireGuardOptions opts = c.WireGuard.value_or(vpnconn::WireGuardOptions{});
  spec.WireGuard = ipc::WireGuardSpec{
      .Addresses = opts.Addresses,
      .DNS = opts.DNS,
      .PeerPublicKey = opts.PeerPublicKey,
      .Endpoint = {.Host = c.Server, .Port = c.EffectivePort(), .Proto = std::string(netlock::ProtoUDP)},
      .AllowedIPs = opts.AllowedIPsOrDefault(),
      .Keepalive = opts.Keepalive,
      .MTU = opts.MTU,
  };
  if (!secrets.contains(vpnconn::SecretWGPrivate)) return base::fail(fieldError("wireguard.privateKey", "is required"));
  copySecret(secrets, spec.Secrets, vpnconn::SecretWGPrivate);
  copySecret(secrets, spec.Secrets, vpnconn::SecretWGPSK);
  return base::ok();
}

base::Error notHelperType(std::string_view type) {
  return base::Error::wrapping(
      vpnconn::ErrUnsupported.message() + ": " + std::string(type) + " is not a helper tunnel type",
      vpnconn::ErrUnsupported);
}

// The record's form of a certificate the helper names in its reply.
vpnconn::CertRef certRefOf(ipc::CertRef c) {
  return vpnconn::CertRef{.Store = std::move(c.Store),
                          .Thumbprint = std::move(c.Thumbprint),
                          .Subject = std::move(c.Subject),
                          .NotAfter = c.NotAfter,
                          .Owned = c.Owned};
}

// Secrets must not outlive the request that carried them.
void wipeSecrets(ipc::TunnelSpec& spec) {
  for (auto& [kind, value] : spec.Secrets) base::wipe(value);
}

}  // namespace

base::Result<std::pair<std::string, std::string>> tunnelIdentity(const vpnconn::Connection& c) {
  if (c.Type != vpnconn::TypeOpenVPN && c.Type != vpnconn::TypeWireGuard) return base::fail(notHelperType(c.Type));
  auto name = c.TunnelName();
  if (!name) return base::fail(name.error());
  return std::pair{std::move(*name), c.Type};
}

base::Result<ipc::TunnelSpec> TunnelSpecFor(const vpnconn::Connection& c, const vpnconn::Secrets& secrets) {
  if (!c.Managed) return base::fail(vpnconn::ErrImportedReadOnly);
  if (auto v = c.Validate(); !v) return base::fail(v.error());
  auto name = c.TunnelName();
  if (!name) return base::fail(name.error());

  ipc::TunnelSpec spec{.Name = std::move(*name), .Type = c.Type};
  base::Result<void> filled;
  if (c.Type == vpnconn::TypeOpenVPN) {
    filled = fillOpenVPN(c, secrets, spec);
  } else if (c.Type == vpnconn::TypeWireGuard) {
    filled = fillWireGuard(c, secrets, spec);
  } else {
    filled = base::fail(notHelperType(c.Type));
  }
  if (!filled) {
    wipeSecrets(spec);
    return base::fail(filled.error());
  }
  if (auto valid = spec.Validate(); !valid) {
    wipeSecrets(spec);
    return base::fail(base::wrap("invalid tunnel settings", valid.error()));
  }
  return spec;
}

base::Result<ipc::Response> ConnectionHelper::call(const base::Context& ctx, const ipc::Request& req) const {
  if (!client_) return base::fail(mapHelperError(ErrHelperUnavailable));
  auto r = client_->Call(ctx, req);
  if (!r) return base::fail(mapHelperError(r.error()));
  return r;
}

base::Result<void> ConnectionHelper::simple(const base::Context& ctx, std::string_view op,
                                            const vpnconn::Connection& c) const {
  auto id = tunnelIdentity(c);
  if (!id) return base::fail(id.error());
  auto r = call(ctx, ipc::Request{.Op = std::string(op), .Name = id->first, .Type = id->second});
  if (!r) return base::fail(r.error());
  return base::ok();
}

base::Result<void> ConnectionHelper::ApplyTunnel(const base::Context& ctx, const vpnconn::Connection& c,
                                                 const vpnconn::Secrets& s) {
  auto spec = TunnelSpecFor(c, s);
  if (!spec) return base::fail(spec.error());
  ipc::Request req{.Op = std::string(ipc::OpTunnelApply), .Tunnel = std::move(*spec)};
  auto r = call(ctx, req);
  wipeSecrets(*req.Tunnel);
  if (!r) return base::fail(r.error());
  return base::ok();
}

base::Result<void> ConnectionHelper::RemoveTunnel(const base::Context& ctx, const vpnconn::Connection& c) {
  if (!c.Managed) return base::fail(vpnconn::ErrImportedReadOnly);
  return simple(ctx, ipc::OpTunnelRemove, c);
}

base::Result<void> ConnectionHelper::TunnelUp(const base::Context& ctx, const vpnconn::Connection& c) {
  return simple(ctx, ipc::OpTunnelUp, c);
}

base::Result<void> ConnectionHelper::TunnelDown(const base::Context& ctx, const vpnconn::Connection& c) {
  return simple(ctx, ipc::OpTunnelDown, c);
}

base::Result<vpnconn::TunnelState> ConnectionHelper::TunnelStatus(const base::Context& ctx,
                                                                  const vpnconn::Connection& c) {
  auto id = tunnelIdentity(c);
  if (!id) return base::fail(id.error());
  auto r = call(ctx, ipc::Request{.Op = std::string(ipc::OpStatus), .Name = id->first, .Type = id->second});
  if (!r) return base::fail(r.error());
  if (r->State != vpnconn::TunnelStateUp && r->State != vpnconn::TunnelStateDown &&
      r->State != vpnconn::TunnelStateMissing) {
    return base::fail("helper returned an unknown tunnel state");
  }
  return std::move(r->State);
}

base::Result<std::vector<netlock::Endpoint>> ConnectionHelper::TunnelEndpoints(const base::Context& ctx,
                                                                               const vpnconn::Connection& c) {
  auto id = tunnelIdentity(c);
  if (!id) return base::fail(id.error());
  auto r = call(ctx, ipc::Request{.Op = std::string(ipc::OpEndpoints), .Name = id->first});
  if (!r) return base::fail(r.error());
  return std::move(r->Endpoints);
}

base::Result<vpnconn::CertRef> ConnectionHelper::ImportMachineCert(const base::Context& ctx, const std::string& pkcs12,
                                                                   const std::string& passphrase) {
  if (pkcs12.empty() || pkcs12.size() > MaxMachineCertBytes) {
    return base::fail(fieldError("certificate", "machine certificate must be between 1 byte and 32 KiB"));
  }
  ipc::Request req{.Op = std::string(ipc::OpCertImportMachine), .Cert = ipc::MachineCertRequest{pkcs12, passphrase}};
  auto r = call(ctx, req);
  base::wipe(req.Cert->PKCS12);
  base::wipe(req.Cert->Passphrase);
  if (!r) return base::fail(r.error());
  if (!r->Cert) return base::fail("helper returned no certificate reference");
  return certRefOf(std::move(*r->Cert));
}

base::Result<bool> ConnectionHelper::RemoveMachineCert(const base::Context& ctx, const vpnconn::CertRef& ref) {
  auto r = call(ctx, ipc::Request{.Op = std::string(ipc::OpCertRemoveMachine), .Thumbprint = ref.Thumbprint});
  if (r) return true;
  if (const auto* remote = r.error().as<ipc::RemoteError>(); remote != nullptr && remote->Code == ipc::CodeCertKept) {
    return false;
  }
  return base::fail(r.error());
}

}  // namespace helper
