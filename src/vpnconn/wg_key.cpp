/*
 * Derives WireGuard public keys and generates new key pairs with libgcrypt's Curve25519.
 * Generation clamps random bytes, encodes them, and derives the public half with the same function
 * that serves a key supplied as text. The raw private bytes are overwritten once they are no
 * longer needed, on the failure paths too.
 */
#include "vpnconn/wg_key.h"

#include <gcrypt.h>

#include <array>

#include "base/encoding.h"
#include "base/random.h"
#include "crypto/gcrypt_init.h"
#include "vpnconn/connection.h"

namespace vpnconn {

namespace {

constexpr std::size_t kKeySize = 32;

base::Error privateKeyError(std::string msg) {
  FieldErrors fe;
  fe.add("wireguard.privateKey", std::move(msg));
  return fe.error();
}

// Keeps a secret byte buffer and overwrites it when it goes out of scope.
struct WipedBytes {
  std::vector<std::uint8_t> bytes;
  ~WipedBytes() { base::wipe(bytes); }
};

}  // namespace

base::Result<std::string> WireGuardPublicKey(std::string_view privateKey) {
  WipedBytes priv;
  // A failed decode leaves priv.bytes empty, so the size check below answers both undecodable text
  // and a wrong length with the same error.
  if (auto decoded = base::decodeBase64(privateKey)) priv.bytes = std::move(*decoded);
  if (priv.bytes.size() != kKeySize) return base::fail(privateKeyError("must be a base64-encoded 32-byte key"));

  crypto::initGcrypt();
  // X25519 of the base point u = 9 (RFC 7748); the library clamps the scalar.
  std::array<std::uint8_t, kKeySize> basePoint{9};
  std::array<std::uint8_t, kKeySize> pub{};
  gpg_error_t err = gcry_ecc_mul_point(GCRY_ECC_CURVE25519, pub.data(), priv.bytes.data(), basePoint.data());
  if (err != 0) return base::fail(privateKeyError("is not a usable X25519 key"));
  bool allZero = true;
  for (std::uint8_t b : pub) allZero = allZero && b == 0;
  if (allZero) return base::fail(privateKeyError("is not a usable X25519 key"));
  return base::encodeBase64(pub.data(), pub.size());
}

base::Result<WireGuardKeyPair> GenerateWireGuardKey() {
  std::array<std::uint8_t, kKeySize> raw{};
  if (auto r = base::secureRandom(raw.data(), raw.size()); !r) {
    base::wipe(raw.data(), raw.size());
    return base::fail(base::wrap("generate WireGuard key", r.error()));
  }
  // Clears the three lowest bits as X25519 clamping requires: 255 becomes 248.
  raw[0] &= 248;
  // Clears the top bit and sets the one below it, so 255 becomes 127 and 0 becomes 64.
  raw[31] = static_cast<std::uint8_t>((raw[31] & 127) | 64);
  WireGuardKeyPair pair;
  pair.privateKey = base::encodeBase64(raw.data(), raw.size());
  base::wipe(raw.data(), raw.size());
  auto pub = WireGuardPublicKey(pair.privateKey);
  if (!pub) {
    // The pair is not returned on this path, so the encoded private key is wiped as well.
    base::wipe(pair.privateKey);
    return base::fail(pub.error());
  }
  pair.publicKey = std::move(*pub);
  return pair;
}

}  // namespace vpnconn
