#include "helper/tunnel.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/netaddr.h"
#include "base/text.h"
#include "vpnrules/host.h"
#include "vpnrules/ovpn_directives.h"
#include "vpnrules/ovpn_inline.h"
#include "vpnrules/tunnel_name.h"
#include "vpnrules/wireguard.h"

namespace helper {

namespace {

constexpr std::uint16_t kWireGuardPort = 51820;

// The OpenVPN secrets that are written inline, with the names errors use.
constexpr std::pair<std::string_view, std::string_view> kInlineSecrets[] = {
    {vpnconn::SecretOVPNCACert, "CA certificate"},
    {vpnconn::SecretOVPNClientCert, "client certificate"},
    {vpnconn::SecretOVPNClientKey, "client key"},
    {vpnconn::SecretTLSKey, "TLS key"},
};

base::Error fieldError(std::string field, std::string msg) {
  vpnconn::FieldErrors fe;
  fe.add(std::move(field), std::move(msg));
  return fe.error();
}

bool isAsciiAlnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool hasAny(std::string_view s, std::string_view chars) {
  return s.find_first_of(chars) != std::string_view::npos;
}
bool hasNUL(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

bool validCIDRList(const std::vector<std::string>& list) {
  if (list.empty()) return false;
  for (const auto& s : list) {
    if (!base::parseIPPrefix(s)) return false;
  }
  return true;
}

bool validCipher(std::string_view c) {
  if (c.empty() || c.size() > 64) return false;
  for (char ch : c) {
    if (!isAsciiAlnum(ch) && ch != '-') return false;
  }
  return !base::equalFold(c, "none");
}

std::string secret(const vpnconn::Secrets& s, std::string_view kind) {
  auto it = s.find(kind);
  return it == s.end() ? std::string() : it->second;
}

base::Result<void> validateSecretNames(const vpnconn::Secrets& secrets,
                                       std::initializer_list<std::string_view> allowed) {
  for (const auto& [kind, value] : secrets) {
    if (std::find(allowed.begin(), allowed.end(), kind) == allowed.end()) {
      return base::fail("unsupported tunnel secret kind");
    }
    if (hasNUL(value)) return base::fail("tunnel secret contains invalid data");
    const bool singleLine =
        kind == vpnconn::SecretPassword || kind == vpnconn::SecretWGPrivate || kind == vpnconn::SecretWGPSK;
    if (singleLine && hasAny(value, "\r\n")) return base::fail("single-line tunnel secret contains line breaks");
  }
  return base::ok();
}

base::Result<void> validateWireGuard(const TunnelSpec& s) {
  const WireGuardSpec& wg = *s.WireGuard;
  if (!vpnrules::isBase64Key32(secret(s.Secrets, vpnconn::SecretWGPrivate)) ||
      !vpnrules::isBase64Key32(wg.PeerPublicKey)) {
    return base::fail("WireGuard keys must be base64-encoded 32-byte values");
  }
  if (wg.Endpoint.Proto != "udp" || wg.Endpoint.Port == 0 ||
      !vpnrules::validHost(wg.Endpoint.Host, vpnrules::Zone::Allowed)) {
    return base::fail("invalid WireGuard endpoint");
  }
  if (!validCIDRList(wg.Addresses) || !validCIDRList(wg.AllowedIPs)) {
    return base::fail("WireGuard addresses and allowed IPs must be valid CIDR lists");
  }
  for (const auto& d : wg.DNS) {
    if (!vpnrules::validHost(d, vpnrules::Zone::Allowed)) return base::fail("invalid WireGuard DNS entry");
  }
  if (!vpnrules::validKeepalive(wg.Keepalive) || !vpnrules::validMTU(wg.MTU)) {
    return base::fail("invalid WireGuard keepalive or MTU");
  }
  if (const std::string psk = secret(s.Secrets, vpnconn::SecretWGPSK); !psk.empty() && !vpnrules::isBase64Key32(psk)) {
    return base::fail("WireGuard pre-shared key is invalid");
  }
  return validateSecretNames(s.Secrets, {vpnconn::SecretWGPrivate, vpnconn::SecretWGPSK});
}

base::Result<void> validateOpenVPN(const TunnelSpec& s) {
  const OpenVPNSpec& o = *s.OpenVPN;
  const bool tlsKeyed = o.TLSMode == "auth" || o.TLSMode == "crypt";
  if (o.Remotes.empty() || (o.Proto != "udp" && o.Proto != "tcp") ||
      !(o.TLSMode.empty() || o.TLSMode == "none" || tlsKeyed)) {
    return base::fail("invalid OpenVPN transport settings");
  }
  for (const auto& r : o.Remotes) {
    if (!vpnrules::validHost(r.Host, vpnrules::Zone::Allowed) || r.Port == 0 ||
        (r.Proto != "udp" && r.Proto != "tcp")) {
      return base::fail("invalid OpenVPN remote endpoint");
    }
  }
  if (o.NeedsUserPass && (s.Username.empty() || secret(s.Secrets, vpnconn::SecretPassword).empty())) {
    return base::fail("OpenVPN username and password are required");
  }
  for (const auto& c : o.Ciphers) {
    if (!validCipher(c)) return base::fail("invalid OpenVPN cipher");
  }
  for (const auto& d : o.Extra) {
    if (!vpnrules::isAllowedOVPNExtraDirective(d.Name) || !vpnrules::fitsOnOneLine(d.Value)) {
      return base::fail("unsupported OpenVPN directive");
    }
  }
  if (tlsKeyed) {
    const std::string key = secret(s.Secrets, vpnconn::SecretTLSKey);
    if (key.empty() || hasNUL(key)) return base::fail("OpenVPN TLS key is required");
  }
  if (auto r =
          validateSecretNames(s.Secrets, {vpnconn::SecretPassword, vpnconn::SecretTLSKey, vpnconn::SecretOVPNClientKey,
                                          vpnconn::SecretOVPNClientCert, vpnconn::SecretOVPNCACert});
      !r) {
    return r;
  }
  // The inline material is written between tags in the configuration the
  // service makes, so it must be armour only (one rule, kept in vpnrules).
  for (const auto& [kind, what] : kInlineSecrets) {
    const std::string value = secret(s.Secrets, kind);
    if (value.empty()) continue;
    if (auto r = vpnrules::CheckOVPNInlineSecret(kind, value); !r) {
      return base::fail("OpenVPN " + std::string(what) + " " + r.error().message());
    }
  }
  return base::ok();
}

// Copies a secret into the spec when it has a value.
void copySecret(const vpnconn::Secrets& from, vpnconn::Secrets& to, std::string_view kind) {
  if (auto it = from.find(kind); it != from.end() && !it->second.empty()) to.emplace(std::string(kind), it->second);
}

base::Result<void> fillOpenVPN(const vpnconn::Connection& c, const vpnconn::Secrets& secrets, TunnelSpec& spec) {
  const vpnconn::OpenVPNOptions opts = c.OpenVPN.value_or(vpnconn::OpenVPNOptions{});
  spec.Username = c.Username;
  spec.OpenVPN = OpenVPNSpec{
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

base::Result<void> fillWireGuard(const vpnconn::Connection& c, const vpnconn::Secrets& secrets, TunnelSpec& spec) {
  const vpnconn::WireGuardOptions opts = c.WireGuard.value_or(vpnconn::WireGuardOptions{});
  std::vector<std::string> allowed = opts.AllowedIPs;
  if (allowed.empty()) allowed = {"0.0.0.0/0", "::/0"};
  spec.WireGuard = WireGuardSpec{
      .Addresses = opts.Addresses,
      .DNS = opts.DNS,
      .PeerPublicKey = opts.PeerPublicKey,
      .Endpoint = {.Host = c.Server, .Port = c.Port != 0 ? c.Port : kWireGuardPort, .Proto = "udp"},
      .AllowedIPs = std::move(allowed),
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

// Secrets must not outlive the request that carried them.
void wipeSecrets(TunnelSpec& spec) {
  for (auto& [kind, value] : spec.Secrets) base::wipe(value);
}

}  // namespace

base::Result<void> TunnelSpec::Validate() const {
  if (!vpnrules::validTunnelName(Name, Type)) {
    return base::fail("invalid tunnel name");
  }
  if (Type == vpnconn::TypeWireGuard) {
    if (!WireGuard || OpenVPN) return base::fail("WireGuard specification is required");
    return validateWireGuard(*this);
  }
  if (Type == vpnconn::TypeOpenVPN) {
    if (!OpenVPN || WireGuard) return base::fail("OpenVPN specification is required");
    return validateOpenVPN(*this);
  }
  return base::fail("unsupported tunnel type");
}

base::Result<std::pair<std::string, std::string>> tunnelIdentity(const vpnconn::Connection& c) {
  if (c.Type != vpnconn::TypeOpenVPN && c.Type != vpnconn::TypeWireGuard) return base::fail(notHelperType(c.Type));
  auto name = c.TunnelName();
  if (!name) return base::fail(name.error());
  return std::pair{std::move(*name), c.Type};
}

base::Result<TunnelSpec> TunnelSpecFor(const vpnconn::Connection& c, const vpnconn::Secrets& secrets) {
  if (!c.Managed) return base::fail(vpnconn::ErrImportedReadOnly);
  if (auto v = c.Validate(); !v) return base::fail(v.error());
  auto name = c.TunnelName();
  if (!name) return base::fail(name.error());

  TunnelSpec spec{.Name = std::move(*name), .Type = c.Type};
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

base::Result<Response> ConnectionHelper::call(const base::Context& ctx, const Request& req) const {
  if (!client_) return base::fail(mapHelperError(ErrHelperUnavailable));
  auto r = client_->Call(ctx, req);
  if (!r) return base::fail(mapHelperError(r.error()));
  return r;
}

base::Result<void> ConnectionHelper::simple(const base::Context& ctx, std::string_view op,
                                            const vpnconn::Connection& c) const {
  auto id = tunnelIdentity(c);
  if (!id) return base::fail(id.error());
  auto r = call(ctx, Request{.Op = std::string(op), .Name = id->first, .Type = id->second});
  if (!r) return base::fail(r.error());
  return base::ok();
}

base::Result<void> ConnectionHelper::ApplyTunnel(const base::Context& ctx, const vpnconn::Connection& c,
                                                 const vpnconn::Secrets& s) {
  auto spec = TunnelSpecFor(c, s);
  if (!spec) return base::fail(spec.error());
  Request req{.Op = std::string(OpTunnelApply), .Tunnel = std::move(*spec)};
  auto r = call(ctx, req);
  wipeSecrets(*req.Tunnel);
  if (!r) return base::fail(r.error());
  return base::ok();
}

base::Result<void> ConnectionHelper::RemoveTunnel(const base::Context& ctx, const vpnconn::Connection& c) {
  if (!c.Managed) return base::fail(vpnconn::ErrImportedReadOnly);
  return simple(ctx, OpTunnelRemove, c);
}

base::Result<void> ConnectionHelper::TunnelUp(const base::Context& ctx, const vpnconn::Connection& c) {
  return simple(ctx, OpTunnelUp, c);
}

base::Result<void> ConnectionHelper::TunnelDown(const base::Context& ctx, const vpnconn::Connection& c) {
  return simple(ctx, OpTunnelDown, c);
}

base::Result<vpnconn::TunnelState> ConnectionHelper::TunnelStatus(const base::Context& ctx,
                                                                  const vpnconn::Connection& c) {
  auto id = tunnelIdentity(c);
  if (!id) return base::fail(id.error());
  auto r = call(ctx, Request{.Op = std::string(OpStatus), .Name = id->first, .Type = id->second});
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
  auto r = call(ctx, Request{.Op = std::string(OpEndpoints), .Name = id->first});
  if (!r) return base::fail(r.error());
  return std::move(r->Endpoints);
}

base::Result<vpnconn::CertRef> ConnectionHelper::ImportMachineCert(const base::Context& ctx, const std::string& pkcs12,
                                                                   const std::string& passphrase) {
  if (pkcs12.empty() || pkcs12.size() > MaxMachineCertBytes) {
    return base::fail(fieldError("certificate", "machine certificate must be between 1 byte and 32 KiB"));
  }
  Request req{.Op = std::string(OpCertImportMachine), .Cert = MachineCertRequest{pkcs12, passphrase}};
  auto r = call(ctx, req);
  base::wipe(req.Cert->PKCS12);
  base::wipe(req.Cert->Passphrase);
  if (!r) return base::fail(r.error());
  if (!r->Cert) return base::fail("helper returned no certificate reference");
  return std::move(*r->Cert);
}

}  // namespace helper
