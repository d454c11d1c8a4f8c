#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"
#include "netlock/endpoint.h"
#include "vpnrules/ovpn_directives.h"

namespace ipc {

// Secret kind text -> secret text (the kinds of vpnrules/kinds.h). The same
// type as the connection record's Secrets, so no copy is made on the way.
using Secrets = std::map<std::string, std::string, std::less<>>;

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
  std::vector<vpnrules::Directive> Extra;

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
  ipc::Secrets Secrets;

  // Every copy wipes its secrets when it goes, on every path (a request
  // that fails to decode half-way included).
  ~TunnelSpec() {
    for (auto& entry : Secrets) base::wipe(entry.second);
  }

  // Checks the spec strictly before it leaves the process.
  base::Result<void> Validate() const;

  bool operator==(const TunnelSpec&) const = default;
};

struct MachineCertRequest {
  std::string PKCS12;  // raw bytes
  std::string Passphrase;

  ~MachineCertRequest() {
    base::wipe(PKCS12);
    base::wipe(Passphrase);
  }

  bool operator==(const MachineCertRequest&) const = default;
};

// The tunnel object of a request. Keys in order: name, type, username,
// wireguard, openvpn, secrets; empty ones left out.
void writeJson(base::JsonWriter& w, const TunnelSpec& s);

}  // namespace ipc
