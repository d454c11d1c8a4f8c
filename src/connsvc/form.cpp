// The editor's form as a connection, and the small text helpers it uses.
#include <limits>

#include "base/encoding.h"
#include "base/text.h"
#include "connsvc/connsvc.h"

namespace connsvc {

namespace {

// A decimal integer with an optional sign, as a whole text.
std::optional<std::int64_t> parseInteger(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // A lone "+" or "-" has no digits and is refused like empty text.
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  // The largest magnitude allowed: int64 reaches one further below zero than above it.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  for (const char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(ch - '0');
    // Tested before multiplying, so `v` cannot overflow. For a positive number at v =
    // 922337203685477580, a next digit of 7 passes and 8 is refused; after a minus sign 8 still
    // passes.
    if (v > (limit - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  // A magnitude of 2^63 does not fit in int64, so it cannot be cast and then negated; the minimum
  // is returned directly.
  if (negative)
    return v == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(v);
  return static_cast<std::int64_t>(v);
}

// Refuses 0 and 65536. A sign is left to parseInteger, so "+80" reads as 80.
std::optional<std::uint16_t> parsePort(std::string_view s) {
  const auto v = parseInteger(s);
  if (!v || *v < 1 || *v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*v);
}

// Judges only the decoded length. The decoded bytes may be a private key, so they are wiped before
// returning.
bool isKey32(std::string_view text) {
  auto bytes = base::decodeBase64(text);
  const bool ok = bytes && bytes->size() == 32;
  if (bytes) base::wipe(*bytes);
  return ok;
}

// Blank input leaves the map untouched, so a value already staged under this kind survives an
// empty field.
void setTrimmed(vpnconn::Secrets& secrets, std::string_view kind, std::string_view value) {
  const auto v = base::trimSpace(value);
  if (!v.empty()) secrets[std::string(kind)] = std::string(v);
}

}  // namespace

// Problems are gathered in `errs` instead of returning at the first one: those found while reading
// the fields come first, then those of Validate. Only the options of the chosen type are filled
// in; text typed for another type is ignored.
base::Result<FormResult> toConnection(const ConnForm& form) {
  vpnconn::FieldErrors errs;
  vpnconn::Connection c;
  c.ID = form.ID;
  c.Managed = form.Managed;
  c.ProvisionedAt = form.ProvisionedAt;
  c.Type = form.Type;
  c.Cert = form.Cert;
  c.CACert = form.CACert;
  c.Name = base::trimmed(form.Name);
  c.Server = base::trimmed(form.Server);
  c.Username = base::trimmed(form.Username);

  const auto portText = base::trimSpace(form.Port);
  // A blank port is no error here; c.Port keeps its initial value.
  if (!portText.empty()) {
    if (auto port = parsePort(portText)) {
      c.Port = *port;
    } else {
      errs.add("port", "must be a number from 1 to 65535");
    }
  }

  // The staged secrets go in first, so that what was typed in the form replaces them kind by kind.
  vpnconn::Secrets secrets = form.BaseSecrets;
  setTrimmed(secrets, vpnconn::SecretPassword, form.Password);

  if (form.Type.empty()) {
    // An unmanaged connection may reach Validate without a type and without type options.
    if (form.Managed) errs.add("type", "select a VPN type");
  } else if (form.Type == vpnconn::TypeL2TP) {
    vpnconn::L2TPOptions o = form.L2TP;
    if (o.MachineAuth.empty()) o.MachineAuth = "psk";
    if (o.UserAuth.empty()) o.UserAuth = "mschapv2";
    // Runs after the default is filled in, so only an explicit choice of "pap" needs the
    // acknowledgement.
    if (o.UserAuth == "pap" && !form.PAPAcknowledged) {
      errs.add("l2tp.userAuth",
               "PAP sends the password unencrypted inside the tunnel; tick the acknowledgement to use it");
    }
    c.L2TP = o;
    setTrimmed(secrets, vpnconn::SecretPSK, form.L2TPPSK);
  } else if (form.Type == vpnconn::TypeSSTP) {
    c.SSTP = vpnconn::SSTPOptions{form.SSTP.UserAuth.empty() ? "mschapv2" : form.SSTP.UserAuth};
  } else if (form.Type == vpnconn::TypeOpenVPN) {
    vpnconn::OpenVPNOptions o;
    o.Proto = form.OpenVPNProto.empty() ? "udp" : form.OpenVPNProto;
    o.NeedsUserPass = form.OpenVPNNeedsUserPass;
    o.TLSMode = form.OpenVPNTLSMode.empty() ? "none" : form.OpenVPNTLSMode;
    o.Ciphers = splitList(form.OpenVPNCiphers);
    o.Remotes = form.OpenVPNRemotes;
    o.Extra = form.OpenVPNExtra;
    c.OpenVPN = std::move(o);
    setTrimmed(secrets, vpnconn::SecretTLSKey, form.OpenVPNTLSKey);
  } else if (form.Type == vpnconn::TypeWireGuard) {
    vpnconn::WireGuardOptions o;
    o.Addresses = splitList(form.WireGuardAddresses);
    o.DNS = splitList(form.WireGuardDNS);
    o.AllowedIPs = splitList(form.WireGuardAllowedIPs);
    o.PeerPublicKey = base::trimmed(form.WireGuardPeerPublicKey);
    if (const auto k = base::trimSpace(form.WireGuardKeepalive); !k.empty()) {
      // Checks only that the text is a whole number: "25s" is refused here, while "-5" is passed
      // on to Validate.
      if (auto v = parseInteger(k)) {
        o.Keepalive = *v;
      } else {
        errs.add("wireguard.keepalive", "must be a whole number of seconds");
      }
    }
    if (const auto m = base::trimSpace(form.WireGuardMTU); !m.empty()) {
      if (auto v = parseInteger(m)) {
        o.MTU = *v;
      } else {
        errs.add("wireguard.mtu", "must be a whole number");
      }
    }
    // A key that is not valid is still kept with the form's secrets, so the
    // editor does not lose what the user typed.
    if (const auto k = base::trimSpace(form.WireGuardPrivateKey); !k.empty()) {
      if (!isKey32(k)) errs.add("wireguard.privateKey", "must be a base64-encoded 32-byte key");
      secrets[std::string(vpnconn::SecretWGPrivate)] = std::string(k);
    }
    if (const auto k = base::trimSpace(form.WireGuardPresharedKey); !k.empty()) {
      if (!isKey32(k)) errs.add("wireguard.presharedKey", "must be a base64-encoded 32-byte key");
      secrets[std::string(vpnconn::SecretWGPSK)] = std::string(k);
    }
    c.WireGuard = std::move(o);
  }

  // Runs even when `errs` already has entries, so the user sees everything in one go. A number
  // that failed to parse still has its initial value at this point.
  if (auto v = c.Validate(); !v) {
    if (const auto* fe = v.error().as<vpnconn::FieldErrors>()) {
      for (const auto& e : fe->errors) errs.errors.push_back(e);
    } else {
      // An error that is not tied to fields is still reported, under the name "form".
      errs.add("form", v.error().message());
    }
  }
  if (!errs.empty()) {
    // Wipes the local copies, staged values included; the caller's form is const and keeps its
    // own.
    for (auto& [kind, value] : secrets) base::wipe(value);
    return base::fail(errs.error());
  }
  return FormResult{std::move(c), std::move(secrets)};
}

std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Runs one step past the last character, so the end of the text closes the final piece. "a,
  // b;;c" gives a, b and c; the empty piece between "\r" and "\n" is dropped in the same way.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != ',' && text[i] != ';' && text[i] != '\n' && text[i] != '\r') continue;
    const auto piece = base::trimSpace(text.substr(start, i - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = i + 1;
  }
  return out;
}

base::Result<std::pair<std::string, std::uint16_t>> parseEndpointHostPort(std::string_view text) {
  const auto t = base::trimSpace(text);
  const auto colon = t.rfind(':');
  // Refuses text with no colon, nothing before it or nothing after it.
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == t.size()) return base::fail("no port");
  const auto port = parsePort(t.substr(colon + 1));
  if (!port) return base::fail("invalid port");
  // Brackets stay in the host: "[::1]:51820" gives "[::1]" and 51820.
  return std::make_pair(std::string(t.substr(0, colon)), *port);
}

}  // namespace connsvc
