/*
 * Builds small Connection records for tests and reduces a validation error to its field paths.
 */
#pragma once

#include <string>
#include <vector>

#include "base/time.h"
#include "vpnconn/connection.h"

namespace vpnconn::testing {

inline const base::Time kApplied{1767225600, 0, 0};  // 2026-01-01T00:00:00Z

inline Connection managed(std::string type, std::string name = "Office") {
  Connection c;
  c.Name = std::move(name);
  c.Type = std::move(type);
  c.Managed = true;
  c.Server = "vpn.example.com";
  // Tests c.Type because type has been moved from. A managed WireGuard record needs a peer key and
  // an address to validate, so both are set.
  if (c.Type == TypeWireGuard) {
    c.WireGuard = WireGuardOptions{};
    c.WireGuard->Addresses = {"10.0.0.2/32"};
    c.WireGuard->PeerPublicKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  }
  return c;
}

// Sets nothing but name and type, so the record stays unmanaged, with no server or option blocks.
inline Connection imported(std::string type, std::string name = "Office") {
  Connection c;
  c.Name = std::move(name);
  c.Type = std::move(type);
  return c;
}

// The field paths of a FieldErrors error, or nothing.
inline std::vector<std::string> fieldsOf(const base::Error& err) {
  std::vector<std::string> out;
  // Any other error type gives an empty list; order and repeated paths are kept.
  if (const auto* fe = err.as<FieldErrors>()) {
    for (const auto& e : fe->errors) out.push_back(e.Field);
  }
  return out;
}

}  // namespace vpnconn::testing
