#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "netlock/endpoint.h"
#include "vpnconn/connection.h"

namespace helper {

// The version of the request/reply line protocol this client speaks.
inline constexpr int ProtocolVersion = 1;
// Bound of one request or reply line, line feed included.
inline constexpr std::size_t MaxLineBytes = 65536;

using Operation = std::string;
inline constexpr std::string_view OpLock = "lock";
inline constexpr std::string_view OpUnlock = "unlock";
inline constexpr std::string_view OpHeartbeat = "heartbeat";
inline constexpr std::string_view OpVersion = "version";
inline constexpr std::string_view OpStatus = "status";
inline constexpr std::string_view OpEndpoints = "endpoints";
inline constexpr std::string_view OpTunnelApply = "tunnel.apply";
inline constexpr std::string_view OpTunnelRemove = "tunnel.remove";
inline constexpr std::string_view OpTunnelUp = "tunnel.up";
inline constexpr std::string_view OpTunnelDown = "tunnel.down";
inline constexpr std::string_view OpCertImportMachine = "cert.import_machine";

using ErrorCode = std::string;
inline constexpr std::string_view CodeVersion = "version";
inline constexpr std::string_view CodeUnsupported = "unsupported";
inline constexpr std::string_view CodeUnauthorized = "unauthorized";
inline constexpr std::string_view CodeBackendFailed = "backend_failed";

// Every transport failure of a call wraps this.
extern const base::Error ErrHelperUnavailable;

struct WireGuardSpec {
  std::vector<std::string> Addresses;
  std::vector<std::string> DNS;
  std::string PeerPublicKey;
  netlock::Endpoint Endpoint;
  std::vector<std::string> AllowedIPs;
  std::int64_t Keepalive = 0;
  std::int64_t MTU = 0;

  bool operator==(const WireGuardSpec&) const = default;
};

struct OpenVPNSpec {
  std::string Proto;
  std::vector<netlock::Endpoint> Remotes;
  bool NeedsUserPass = false;
  std::string TLSMode;
  std::vector<std::string> Ciphers;
  std::vector<vpnconn::Directive> Extra;

  bool operator==(const OpenVPNSpec&) const = default;
};

// A self-contained tunnel definition that the helper installs, secrets
// included. It only ever travels over the local helper connection.
struct TunnelSpec {
  std::string Name;
  std::string Type;
  std::string Username;
  std::optional<WireGuardSpec> WireGuard;
  std::optional<OpenVPNSpec> OpenVPN;
  vpnconn::Secrets Secrets;

  // Checks the spec strictly before it leaves the process.
  base::Result<void> Validate() const;

  bool operator==(const TunnelSpec&) const = default;
};

struct MachineCertRequest {
  std::string PKCS12;  // raw bytes
  std::string Passphrase;

  bool operator==(const MachineCertRequest&) const = default;
};

struct Request {
  int V = 0;  // 0 goes out as the current version
  Operation Op;
  std::string Name;
  std::string Type;
  std::string Policy;  // an encoded JSON value, inserted as is; empty: left out
  std::optional<TunnelSpec> Tunnel;
  std::optional<MachineCertRequest> Cert;
};

struct Response {
  std::int64_t V = 0;
  bool OK = false;
  ErrorCode Code;
  std::string Message;
  std::string Version;
  std::string State;
  std::vector<netlock::Endpoint> Endpoints;
  std::optional<vpnconn::CertRef> Cert;

  bool operator==(const Response&) const = default;
};

// An error reported by the helper (or "version" / "backend_failed" decided
// by the client). Reach it with err.as<RemoteError>().
struct RemoteError {
  ErrorCode Code;
  std::string Message;

  // The code alone, or "code: message".
  std::string text() const { return Message.empty() ? Code : Code + ": " + Message; }
  base::Error error() const { return base::Error::withDetail(text(), *this); }
};

// Compact one-line JSON of a request, without the line feed; version 0 is
// written as the current version. Fails when the policy is not a single
// valid JSON value.
base::Result<std::string> encodeRequest(const Request& r);
void writeJson(base::JsonWriter& w, const TunnelSpec& s);

// Decodes the first JSON value of a reply line. Members are matched ignoring
// case and every member the reply records do not list is refused, at any
// depth. Any failure is "invalid helper response".
base::Result<Response> decodeResponse(std::string_view line);

// Turns a call's error into the provisioning layer's errors: an unreachable
// helper, a version mismatch or a refused user become ErrHelperRequired, an
// "unsupported" reply becomes ErrUnsupported; anything else is kept.
base::Error mapHelperError(const base::Error& err);

}  // namespace helper
