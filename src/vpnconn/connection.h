#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "netlock/endpoint.h"
#include "vpnrules/kinds.h"
#include "vpnrules/ovpn_directives.h"

namespace vpnconn {

// The kind of VPN a connection is. An unmanaged connection may leave it empty.
// The type and secret kind names are those the helper protocol shares.
using Type = std::string;
using vpnrules::TypeL2TP;
using vpnrules::TypeOpenVPN;
using vpnrules::TypeSSTP;
using vpnrules::TypeWireGuard;

// Default port of a type: l2tp 1701, sstp 443, openvpn 1194, wireguard
// 51820, anything else 0.
std::uint16_t DefaultPort(std::string_view type);

// Secret kinds, stored beside a connection (never inside it).
using SecretKind = std::string;
using vpnrules::AllSecretKinds;
using vpnrules::SecretOVPNCACert;
using vpnrules::SecretOVPNClientCert;
using vpnrules::SecretOVPNClientKey;
using vpnrules::SecretPassword;
using vpnrules::SecretPSK;
using vpnrules::SecretTLSKey;
using vpnrules::SecretWGPrivate;
using vpnrules::SecretWGPSK;

// Secrets of one connection: SecretKind text -> secret text. The key is the
// kind's text so that a map read from elsewhere keeps kinds this version
// does not know; std::less<> lets callers look up with the constants above
// directly (secrets.find(SecretPassword)).
using Secrets = std::map<SecretKind, std::string, std::less<>>;

// The state of a connection's OS object as a provisioner sees it.
using ProvisionState = std::string;
inline constexpr std::string_view ProvisionStateProvisioned = "provisioned";
inline constexpr std::string_view ProvisionStateMissing = "missing";
inline constexpr std::string_view ProvisionStateNeedsUpdate = "needs_update";
inline constexpr std::string_view ProvisionStateNeedsHelper = "needs_helper";
inline constexpr std::string_view ProvisionStateNeedsRuntime = "needs_runtime";
inline constexpr std::string_view ProvisionStateManagedByOS = "managed_by_os";
inline constexpr std::string_view ProvisionStateUnsupported = "unsupported";

// A helper tunnel's state.
using TunnelState = std::string;
inline constexpr std::string_view TunnelStateUp = "up";
inline constexpr std::string_view TunnelStateDown = "down";
inline constexpr std::string_view TunnelStateMissing = "missing";

// A certificate held in an OS certificate store.
struct CertRef {
  std::string Store;       // location and name, e.g. "CurrentUser\My"
  std::string Thumbprint;  // SHA-1 of the DER encoding, 40 upper-case hex digits
  std::string Subject;     // subject distinguished name
  base::Time NotAfter;     // expiry
  bool Owned = false;      // added by this program, which may remove it

  bool operator==(const CertRef&) const = default;
};

struct L2TPOptions {
  std::string MachineAuth;  // "psk" or "cert"
  std::string UserAuth;     // "mschapv2", "chap" or "pap"
  bool RequireEncryption = false;

  bool operator==(const L2TPOptions&) const = default;
};

struct SSTPOptions {
  std::string UserAuth;  // "mschapv2" or "eap-tls"

  bool operator==(const SSTPOptions&) const = default;
};

using Directive = vpnrules::Directive;

struct OpenVPNOptions {
  std::string Proto;  // "udp" or "tcp"
  std::vector<netlock::Endpoint> Remotes;
  bool NeedsUserPass = false;  // the profile asks for user name and password
  std::string TLSMode;         // "none", "auth" or "crypt": how the tls_key secret is used
  std::vector<std::string> Ciphers;
  std::vector<Directive> Extra;

  bool operator==(const OpenVPNOptions&) const = default;
};

struct WireGuardOptions {
  std::vector<std::string> Addresses;  // interface addresses, CIDR
  std::vector<std::string> DNS;
  std::vector<std::string> AllowedIPs;  // CIDR
  std::string PeerPublicKey;            // base64 of 32 bytes
  std::int64_t Keepalive = 0;           // persistent keep-alive in seconds, 0 = off
  std::int64_t MTU = 0;                 // 0 = automatic

  // AllowedIPs, or a fresh default list "0.0.0.0/0", "::/0" when empty.
  std::vector<std::string> AllowedIPsOrDefault() const;

  bool operator==(const WireGuardOptions&) const = default;
};

// One problem of a record, tied to the path of the field the editor shows
// it beside ("server", "openvpn.remotes[2].port").
struct FieldError {
  std::string Field;
  std::string Msg;

  std::string text() const { return Field + ": " + Msg; }
  bool operator==(const FieldError&) const = default;
};

// A list of field problems. It travels inside a base::Error whose message is
// the members' texts joined with "; ":
//   if (auto* fe = err.as<vpnconn::FieldErrors>()) ...
struct FieldErrors {
  std::vector<FieldError> errors;

  void add(std::string field, std::string msg) { errors.push_back({std::move(field), std::move(msg)}); }
  bool empty() const { return errors.empty(); }
  std::string text() const;
  base::Error error() const { return base::Error::withDetail(text(), *this); }

  bool operator==(const FieldErrors&) const = default;
};

// One VPN connection definition. Secrets never live here (see Secrets).
struct Connection {
  std::string ID;    // 32 hexadecimal digits (NewID)
  std::string Name;  // display name; also the RAS entry or tunnel name
  vpnconn::Type Type;
  bool Managed = false;  // the program creates and maintains the OS object
  std::string Server;
  std::uint16_t Port = 0;  // 0 = the type's default port
  std::string Username;
  std::optional<CertRef> Cert;
  std::optional<CertRef> CACert;
  std::optional<L2TPOptions> L2TP;
  std::optional<SSTPOptions> SSTP;
  std::optional<OpenVPNOptions> OpenVPN;
  std::optional<WireGuardOptions> WireGuard;
  base::Time ProvisionedAt;  // zero time: never provisioned

  // Port, or the type's default when Port is 0.
  std::uint16_t EffectivePort() const;
  // The server endpoints that must stay reachable for this connection,
  // without duplicates.
  std::vector<netlock::Endpoint> Endpoints() const;
  std::vector<netlock::Endpoint> OpenVPNRemotes() const;
  // Name when it is usable as a tunnel name; otherwise FieldErrors on "name".
  base::Result<std::string> TunnelName() const;
  // Every problem of the record as FieldErrors; nothing when valid.
  base::Result<void> Validate() const;

  bool operator==(const Connection&) const = default;
};

// 16 random bytes as 32 lower-case hexadecimal digits.
base::Result<std::string> NewID();

// Endpoints() of a transient connection with this type, server and port;
// for "openvpn" with proto "tcp" the connection carries OpenVPN options with
// Proto "tcp".
std::vector<netlock::Endpoint> ServerEndpoints(std::string_view type, std::string_view server, std::uint16_t port,
                                               std::string_view proto);

// JSON form of a connection as kept in the store file. Keys in order: id,
// name, type, managed, server, port, username, cert, caCert, l2tp, sstp,
// openvpn, wireguard, provisionedAt; omission rules as documented on the
// fields (empty texts, zero numbers, absent records and empty lists are left
// out where the store format says so; times always written, RFC 3339).
void writeJson(base::JsonWriter& w, const Connection& c);
void writeJson(base::JsonWriter& w, const CertRef& c);
// One-line (compact) or styled text of a connection.
std::string EncodeConnection(const Connection& c, const base::JsonStyle& style = {});

// Decoding matches member names ignoring case (simple Unicode folding) and
// leaves a field unchanged for a JSON null. In strict mode a member that is
// not part of the record, at any depth, is an error; otherwise it is ignored.
struct DecodeOptions {
  bool strict = false;
};
base::Result<Connection> connectionFromJson(const nlohmann::json& j, DecodeOptions opts = {});
base::Result<CertRef> certRefFromJson(const nlohmann::json& j, DecodeOptions opts = {});
// Parses a text holding exactly one JSON value and decodes it.
base::Result<Connection> DecodeConnection(std::string_view text, DecodeOptions opts = {});

}  // namespace vpnconn
