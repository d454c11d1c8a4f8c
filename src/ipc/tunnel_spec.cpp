/*
 * Decides whether a tunnel definition may be used, before anything is built from it. Validate
 * checks the name and type first, makes sure that exactly the matching protocol record is present,
 * and passes the spec to the WireGuard or OpenVPN rules. Both sets of rules look secrets up
 * through one helper, end by refusing secret kinds that do not belong to the protocol, and stop at
 * the first failure. Nothing in the spec is changed, and the error texts written here do not quote
 * secret values.
 */
#include "ipc/tunnel_spec.h"

#include <algorithm>
#include <initializer_list>

#include "base/netaddr.h"
#include "base/text.h"
#include "vpnrules/host.h"
#include "vpnrules/kinds.h"
#include "vpnrules/ovpn_directives.h"
#include "vpnrules/ovpn_inline.h"
#include "vpnrules/tunnel_name.h"
#include "vpnrules/wireguard.h"

namespace ipc {

namespace {

// The OpenVPN secrets that are written inline, with the names errors use.
constexpr std::pair<std::string_view, std::string_view> kInlineSecrets[] = {
    {vpnrules::SecretOVPNCACert, "CA certificate"},
    {vpnrules::SecretOVPNClientCert, "client certificate"},
    {vpnrules::SecretOVPNClientKey, "client key"},
    {vpnrules::SecretTLSKey, "TLS key"},
};

// Spelled out as ranges so that the answer does not depend on the locale and a negative char is
// simply refused.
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
  // An empty list is a failure, so both addresses and allowed IPs need at least one entry.
  if (list.empty()) return false;
  for (const auto& s : list) {
    if (!base::parseIPPrefix(s)) return false;
  }
  return true;
}

bool validCipher(std::string_view c) {
  // At most 64 characters of letters, digits and hyphens: "AES-256-GCM" passes, while "A:B" fails
  // on the colon, so one entry cannot carry a whole list.
  if (c.empty() || c.size() > 64) return false;
  for (char ch : c) {
    if (!isAsciiAlnum(ch) && ch != '-') return false;
  }
  // Compared ignoring case, so "NONE" cannot be used to ask for no encryption.
  return !base::equalFold(c, "none");
}

// A missing kind and an empty value both come back as an empty string, so callers test for
// presence with empty(). The result is a copy, separate from the map that the spec's destructor
// wipes.
std::string secret(const Secrets& s, std::string_view kind) {
  auto it = s.find(kind);
  return it == s.end() ? std::string() : it->second;
}

base::Result<void> validateSecretNames(const Secrets& secrets, std::initializer_list<std::string_view> allowed) {
  for (const auto& [kind, value] : secrets) {
    if (std::find(allowed.begin(), allowed.end(), kind) == allowed.end()) {
      return base::fail("unsupported tunnel secret kind");
    }
    if (hasNUL(value)) return base::fail("tunnel secret contains invalid data");
    // Passwords and WireGuard keys must fit on one line. The certificate and key kinds of OpenVPN
    // may span several, so they are exempt.
    const bool singleLine =
        kind == vpnrules::SecretPassword || kind == vpnrules::SecretWGPrivate || kind == vpnrules::SecretWGPSK;
    if (singleLine && hasAny(value, "\r\n")) return base::fail("single-line tunnel secret contains line breaks");
  }
  return base::ok();
}

base::Result<void> validateWireGuard(const TunnelSpec& s) {
  // Relies on Validate having checked that the optional is set.
  const WireGuardSpec& wg = *s.WireGuard;
  // A missing private key reads as an empty string, which is no 32-byte key, so it fails here
  // without a separate test.
  if (!vpnrules::isBase64Key32(secret(s.Secrets, vpnrules::SecretWGPrivate)) ||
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
  // The pre-shared key is optional: it is only checked when it is not empty.
  if (const std::string psk = secret(s.Secrets, vpnrules::SecretWGPSK); !psk.empty() && !vpnrules::isBase64Key32(psk)) {
    return base::fail("WireGuard pre-shared key is invalid");
  }
  return validateSecretNames(s.Secrets, {vpnrules::SecretWGPrivate, vpnrules::SecretWGPSK});
}

base::Result<void> validateOpenVPN(const TunnelSpec& s) {
  const OpenVPNSpec& o = *s.OpenVPN;
  // Only these two modes call for a TLS key. An empty mode or "none" is accepted without one, and
  // any other text fails the next check.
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
  // Credentials are demanded only when the flag is set; without it, a username or password in the
  // spec is not an error.
  if (o.NeedsUserPass && (s.Username.empty() || secret(s.Secrets, vpnrules::SecretPassword).empty())) {
    return base::fail("OpenVPN username and password are required");
  }
  for (const auto& c : o.Ciphers) {
    if (!validCipher(c)) return base::fail("invalid OpenVPN cipher");
  }
  for (const auto& d : o.Extra) {
    // The name must be on the allowed list and the value must fit on one line, since a line break
    // could start another directive. Only then is the value judged by the rule for that name.
    if (!vpnrules::isAllowedOVPNExtraDirective(d.Name) || !vpnrules::fitsOnOneLine(d.Value)) {
      return base::fail("unsupported OpenVPN directive");
    }
    if (auto v = vpnrules::checkExtraDirectiveValue(d.Name, d.Value); !v) return v;
  }
  if (tlsKeyed) {
    const std::string key = secret(s.Secrets, vpnrules::SecretTLSKey);
    if (key.empty() || hasNUL(key)) return base::fail("OpenVPN TLS key is required");
  }
  if (auto r = validateSecretNames(s.Secrets,
                                   {vpnrules::SecretPassword, vpnrules::SecretTLSKey, vpnrules::SecretOVPNClientKey,
                                    vpnrules::SecretOVPNClientCert, vpnrules::SecretOVPNCACert});
      !r) {
    return r;
  }
  // The inline material is written between tags in the configuration the
  // service makes, so it must be armour only (one rule, kept in vpnrules).
  for (const auto& [kind, what] : kInlineSecrets) {
    const std::string value = secret(s.Secrets, kind);
    // Absent material is skipped, so this function does not insist on a CA or client certificate;
    // the TLS key was demanded above if the mode needs it.
    if (value.empty()) continue;
    if (auto r = vpnrules::CheckOVPNInlineSecret(kind, value); !r) {
      return base::fail("OpenVPN " + std::string(what) + " " + r.error().message());
    }
  }
  return base::ok();
}

}  // namespace

base::Result<void> TunnelSpec::Validate() const {
  if (!vpnrules::validTunnelName(Name, Type)) {
    return base::fail("invalid tunnel name");
  }
  if (Type == vpnrules::TypeWireGuard) {
    // Carrying both records fails just like carrying none, so the type and the contents cannot
    // disagree.
    if (!WireGuard || OpenVPN) return base::fail("WireGuard specification is required");
    return validateWireGuard(*this);
  }
  if (Type == vpnrules::TypeOpenVPN) {
    if (!OpenVPN || WireGuard) return base::fail("OpenVPN specification is required");
    return validateOpenVPN(*this);
  }
  return base::fail("unsupported tunnel type");
}

}  // namespace ipc
