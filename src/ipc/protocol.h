#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "ipc/tunnel_spec.h"
#include "netlock/endpoint.h"

// The helper protocol as both ends speak it: one JSON request line, one JSON
// reply line. It depends on base, the lock vocabulary and vpnrules only, so
// the helper service can be built on it without the connection store, the
// keyring or the monitor.
namespace ipc {

// The version of the request/reply line protocol.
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
// Removes a machine certificate the helper itself imported, named by
// "thumbprint".
inline constexpr std::string_view OpCertRemoveMachine = "cert.remove_machine";

using ErrorCode = std::string;
inline constexpr std::string_view CodeVersion = "version";
inline constexpr std::string_view CodeUnsupported = "unsupported";
inline constexpr std::string_view CodeUnauthorized = "unauthorized";
inline constexpr std::string_view CodeBackendFailed = "backend_failed";
// A machine certificate the helper did not import: it stays.
inline constexpr std::string_view CodeCertKept = "cert_kept";

// A certificate the helper put into an OS certificate store, as its reply
// names it.
struct CertRef {
  std::string Store;
  std::string Thumbprint;
  std::string Subject;
  base::Time NotAfter;
  bool Owned = false;

  bool operator==(const CertRef&) const = default;
};

struct Request {
  int V = 0;  // 0 goes out as the current version
  Operation Op;
  std::string Name;
  std::string Type;
  std::string Policy;  // an encoded JSON value, inserted as is; empty: left out
  std::optional<TunnelSpec> Tunnel;
  std::optional<MachineCertRequest> Cert;
  std::string Thumbprint;  // of a machine certificate; empty: left out
};

struct Response {
  std::int64_t V = 0;
  bool OK = false;
  ErrorCode Code;
  std::string Message;
  std::string Version;
  std::string State;
  std::vector<netlock::Endpoint> Endpoints;
  std::optional<CertRef> Cert;

  bool operator==(const Response&) const = default;
};

// An error reported by the helper (or "version" / "backend_failed" decided
// by CheckResponse). Reach it with err.as<RemoteError>().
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
base::Result<std::string> EncodeRequest(const Request& r);

// Decodes the first JSON value of a reply line. Members are matched ignoring
// case and every member the reply records do not list is refused, at any
// depth. Any failure is "invalid helper response".
base::Result<Response> DecodeResponse(std::string_view line);

// What a decoded reply means. A reply of another protocol version is the
// RemoteError "version" whatever else it says; a failure without a code is
// "backend_failed"; any other failure is the helper's code and message; a
// success is the reply itself.
base::Result<Response> CheckResponse(Response resp);

}  // namespace ipc
