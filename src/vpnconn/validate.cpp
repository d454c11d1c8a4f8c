/*
 * Checks a connection definition and gathers the problems in one FieldErrors, each under a path
 * such as "openvpn.remotes[2].port", instead of stopping at the first. Connection::Validate runs
 * the general checks and then hands the option sections that are present to helpers, which add to
 * the same object. Managed connections must be complete, while imported ones may leave out the
 * type, the server and the WireGuard peer key and addresses. The format of a server or an option
 * section is checked either way.
 */
#include <algorithm>

#include "base/netaddr.h"
#include "base/text.h"
#include "vpnconn/connection.h"
#include "vpnrules/host.h"
#include "vpnrules/wireguard.h"

namespace vpnconn {

namespace {

bool isKnownType(std::string_view t) {
  return t == TypeL2TP || t == TypeSSTP || t == TypeOpenVPN || t == TypeWireGuard;
}

bool isNameRune(char32_t cp, bool first) {
  if (base::isLetter(cp) || base::isNumber(cp)) return true;
  switch (cp) {
    case U' ':
    case U'_':
    case U'.':
    case U'(':
    case U')':
      return true;
    case U'-':
      // "a-b" is accepted and "-ab" is refused.
      return !first;
    default:
      return false;
  }
}

// 1 to 64 letters or digits of any script, space and "_.()-", not starting
// with "-"; the text must be valid UTF-8.
bool validName(std::string_view name) {
  // Checked up front, so the loop below decodes only well-formed text.
  if (!base::validUTF8(name)) return false;
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < name.size();) {
    base::Rune r = base::decodeRune(name, pos);
    if (!isNameRune(r.cp, count == 0)) return false;
    // Counts code points and not bytes: 64 two-byte letters pass although they take 128 bytes, and
    // a 65th character fails. A count of 0 also marks the first character for the "-" rule.
    if (++count > 64) return false;
    pos += r.size;
  }
  return count >= 1;
}

bool validID(std::string_view id) {
  // 32 hexadecimal digits of 4 bits each make 128 bits. Either letter case is accepted, but no
  // dashes or braces.
  return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Builds the path of a list element, counting from 0: "openvpn.remotes" and 2 give
// "openvpn.remotes[2]".
std::string indexed(std::string_view pattern, std::size_t i) {
  return std::string(pattern) + "[" + std::to_string(i) + "]";
}

void validateRemote(FieldErrors& fe, const std::string& prefix, const netlock::Endpoint& e) {
  if (!vpnrules::validHost(e.Host, vpnrules::Zone::Refused))
    fe.add(prefix + ".host", "must be a hostname or IP address");
  if (e.Port == 0) fe.add(prefix + ".port", "must be between 1 and 65535");
  if (!e.Proto.empty() && e.Proto != "udp" && e.Proto != "tcp") fe.add(prefix + ".proto", "must be udp or tcp");
}

void validateCert(FieldErrors& fe, const std::optional<CertRef>& cert, const std::string& path) {
  // An absent certificate is valid; one that is present needs both its store and its thumbprint.
  if (!cert) return;
  if (cert->Store.empty()) fe.add(path + ".store", "is required");
  if (cert->Thumbprint.empty()) fe.add(path + ".thumbprint", "is required");
}

void validateOpenVPN(FieldErrors& fe, const OpenVPNOptions& o) {
  if (!o.Proto.empty() && o.Proto != "udp" && o.Proto != "tcp") fe.add("openvpn.proto", "must be udp or tcp");
  if (!o.TLSMode.empty() && o.TLSMode != "none" && o.TLSMode != "auth" && o.TLSMode != "crypt") {
    fe.add("openvpn.tlsMode", "must be none, auth or crypt");
  }
  for (std::size_t i = 0; i < o.Remotes.size(); i++) validateRemote(fe, indexed("openvpn.remotes", i), o.Remotes[i]);
  for (std::size_t i = 0; i < o.Ciphers.size(); i++) {
    if (o.Ciphers[i].empty() || !vpnrules::fitsOnOneLine(o.Ciphers[i])) {
      fe.add(indexed("openvpn.ciphers", i), "must be a non-empty single-line cipher name");
    }
  }
  for (std::size_t i = 0; i < o.Extra.size(); i++) {
    const Directive& d = o.Extra[i];
    // A name must be on the allowed list and also absent from the forbidden one, so a name on both
    // lists is refused.
    if (!vpnrules::validDirectiveName(d.Name) || !vpnrules::isAllowedOVPNExtraDirective(d.Name) ||
        vpnrules::isForbiddenOVPNDirective(d.Name)) {
      fe.add(indexed("openvpn.extra", i), "contains an unsupported directive");
    }
    // Tested independently of the name, so one directive can collect several errors under the same
    // path.
    if (!vpnrules::fitsOnOneLine(d.Value)) fe.add(indexed("openvpn.extra", i), "must not contain line breaks");
    if (d.Name == vpnrules::KeyDirection && !vpnrules::validKeyDirection(d.Value)) {
      fe.add(indexed("openvpn.extra", i), "key-direction must be 0 or 1");
    }
  }
}

void validateWireGuard(FieldErrors& fe, const WireGuardOptions& w) {
  // An empty key is passed over here because Validate reports it as missing for a managed
  // connection; an imported one may lack it.
  if (!w.PeerPublicKey.empty() && !vpnrules::isBase64Key32(w.PeerPublicKey)) {
    fe.add("wireguard.peerPublicKey", "must be a base64-encoded 32-byte key");
  }
  for (std::size_t i = 0; i < w.Addresses.size(); i++) {
    if (!base::parseIPPrefix(w.Addresses[i])) fe.add(indexed("wireguard.addresses", i), "must be a valid CIDR");
  }
  for (std::size_t i = 0; i < w.AllowedIPs.size(); i++) {
    if (!base::parseIPPrefix(w.AllowedIPs[i])) fe.add(indexed("wireguard.allowedIPs", i), "must be a valid CIDR");
  }
  for (std::size_t i = 0; i < w.DNS.size(); i++) {
    if (!vpnrules::validHost(w.DNS[i], vpnrules::Zone::Refused))
      fe.add(indexed("wireguard.dns", i), "must be a hostname or IP address");
  }
  if (!vpnrules::validKeepalive(w.Keepalive)) fe.add("wireguard.keepalive", "must be between 0 and 65535 seconds");
  if (!vpnrules::validMTU(w.MTU)) {
    fe.add("wireguard.mtu", "must be 0 (automatic) or between 576 and 9000");
  }
}

}  // namespace

base::Result<void> Connection::Validate() const {
  FieldErrors fe;
  if (!ID.empty() && !validID(ID)) fe.add("id", "must be a 128-bit hexadecimal identifier");
  if (!validName(Name)) {
    fe.add("name", "must be 1\u201364 letters, numbers, spaces, or ._()- characters and must not start with -");
  }
  // An empty type is refused only for a managed connection, but an unknown type is refused for an
  // imported one as well.
  if ((Type.empty() && Managed) || (!Type.empty() && !isKnownType(Type))) fe.add("type", "select a supported VPN type");
  if (Managed && (Type == TypeOpenVPN || Type == TypeWireGuard)) {
    // The field errors from TunnelName are copied into fe, so a name unsuited to a tunnel is
    // reported together with the other problems.
    if (auto tn = TunnelName(); !tn) {
      if (const auto* errs = tn.error().as<FieldErrors>()) {
        fe.errors.insert(fe.errors.end(), errs->errors.begin(), errs->errors.end());
      }
    }
  }
  if (Managed && Type == TypeWireGuard) {
    // A managed WireGuard connection without its option section gets both this error and the one
    // for addresses.
    if (!WireGuard || WireGuard->PeerPublicKey.empty()) fe.add("wireguard.peerPublicKey", "is required");
    if (!WireGuard || WireGuard->Addresses.empty()) {
      fe.add("wireguard.addresses", "at least one interface address is required");
    }
  }
  if (Managed && Server.empty()) fe.add("server", "is required for a managed connection");
  // Skips an empty server, which the check above handles, so the field gets at most one error.
  if (!Server.empty() && !vpnrules::validHost(Server, vpnrules::Zone::Refused))
    fe.add("server", "must be a hostname or IP address");
  // Port 0 stands for the default port of the type, so a type whose default is itself 0 needs an
  // explicit port. Without a type there is no default to look up.
  if (Port == 0 && !Type.empty() && DefaultPort(Type) == 0)
    fe.add("port", "cannot use a default port for this VPN type");
  validateCert(fe, Cert, "certificate");
  validateCert(fe, CACert, "caCertificate");
  // Option sections are checked whenever they are present, whatever Type says. A bad OpenVPN
  // section therefore fails validation even on an L2TP connection.
  if (L2TP) {
    const std::string& m = L2TP->MachineAuth;
    if (!m.empty() && m != "psk" && m != "cert") fe.add("l2tp.machineAuth", "must be psk or cert");
    const std::string& u = L2TP->UserAuth;
    if (!u.empty() && u != "mschapv2" && u != "chap" && u != "pap")
      fe.add("l2tp.userAuth", "must be mschapv2, chap or pap");
  }
  if (SSTP) {
    const std::string& u = SSTP->UserAuth;
    if (!u.empty() && u != "mschapv2" && u != "eap-tls") fe.add("sstp.userAuth", "must be mschapv2 or eap-tls");
  }
  if (OpenVPN) validateOpenVPN(fe, *OpenVPN);
  if (WireGuard) validateWireGuard(fe, *WireGuard);
  if (fe.empty()) return base::ok();
  return base::fail(fe.error());
}

}  // namespace vpnconn
