#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace update {

using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

// The built-in public key text (64 hexadecimal digits, a build setting).
std::string builtinPublicKey();

// 64 hexadecimal digits, or standard or URL-safe base64 (padded) of 32
// bytes; white space around the text is ignored.
base::Result<PublicKey> parsePublicKey(std::string_view text);

// The signature file: 64 raw bytes, or 128 hexadecimal digits, or standard
// or URL-safe base64 of 64 bytes.
base::Result<Signature> decodeSignature(std::string_view file);

// Ed25519 (pure, RFC 8032) over the whole message.
bool verifyEd25519(const PublicKey& key, std::string_view message, const Signature& sig);

// Codecs; nullopt for malformed input. Base64 decoding skips CR and LF
// inside the text and requires padding.
std::optional<std::string> decodeHex(std::string_view s);
std::optional<std::string> decodeBase64(std::string_view s, bool urlSafe);

}  // namespace update
