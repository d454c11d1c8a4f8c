#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vpnconn {

struct WireGuardKeyPair {
  std::string privateKey;  // base64 of 32 clamped bytes
  std::string publicKey;   // base64 of the X25519 public key
};

// A new Curve25519 key pair from the OS's secure random source.
base::Result<WireGuardKeyPair> GenerateWireGuardKey();
// The X25519 public key of a base64 private key. Problems come back as
// FieldErrors on "wireguard.privateKey".
base::Result<std::string> WireGuardPublicKey(std::string_view privateKey);

}  // namespace vpnconn
