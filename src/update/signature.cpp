/*
 * Decodes Ed25519 public keys and signatures from text or raw bytes and verifies signatures with
 * libgcrypt's curve arithmetic. The parsers try hex, then both base64 alphabets, and accept only a
 * result of the exact size, which is then copied into a fixed array. verifyEd25519 takes those
 * arrays, hashes the message and compares two curve points. Small owning structs release the
 * libgcrypt objects on each early return.
 */
#include "update/signature.h"

#include <gcrypt.h>

#include <algorithm>
#include <cstring>

#include "base/text.h"
#include "crypto/gcrypt_init.h"

namespace update {
namespace {

// Starts out null and is filled through its address by gcry_mpi_ec_new. Releasing null does
// nothing, so a failed creation needs no special case.
struct EcContext {
  gcry_ctx_t ctx = nullptr;
  EcContext() = default;
  EcContext(const EcContext&) = delete;
  EcContext& operator=(const EcContext&) = delete;
  ~EcContext() { gcry_ctx_release(ctx); }
};

// Takes ownership of the number it is given. That may be null after a failed call, so m is checked
// before use where creation can fail.
struct Mpi {
  gcry_mpi_t m = nullptr;
  explicit Mpi(gcry_mpi_t x) : m(x) {}
  Mpi(const Mpi&) = delete;
  Mpi& operator=(const Mpi&) = delete;
  ~Mpi() { gcry_mpi_release(m); }
};

// Owns its point: either a new one to receive a result, or one handed over by libgcrypt.
struct Point {
  gcry_mpi_point_t p;
  Point() : p(gcry_mpi_point_new(0)) {}
  explicit Point(gcry_mpi_point_t x) : p(x) {}
  Point(const Point&) = delete;
  Point& operator=(const Point&) = delete;
  ~Point() { gcry_mpi_point_release(p); }
};

// Ed25519 numbers are little-endian; libgcrypt reads big-endian.
gcry_mpi_t littleEndian(const void* data, std::size_t n) {
  // The bytes are reversed in a copy: 01 02 becomes 02 01 and scans as 0x0201, which is 513. The
  // caller owns the result and gets null when the scan fails.
  std::string b(static_cast<const char*>(data), n);
  std::reverse(b.begin(), b.end());
  gcry_mpi_t m = nullptr;
  if (gcry_mpi_scan(&m, GCRYMPI_FMT_USG, b.data(), n, nullptr) != 0) return nullptr;
  return m;
}

// Decodes a 32-byte compressed Edwards point; false when it is not on the curve.
bool decodePoint(const std::uint8_t* encoded, Point& out, gcry_ctx_t ctx) {
  // The length is given in bits, so 256 stands for the 32 encoded bytes.
  Mpi raw(gcry_mpi_set_opaque_copy(nullptr, encoded, 256));
  return raw.m != nullptr && gcry_mpi_ec_decode_point(out.p, raw.m, ctx) == 0;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The two alphabets differ only in the characters for 62 and 63. The padding sign yields -1, so it
// is refused wherever decodeBase64 does not treat it as padding.
int base64Value(char c, bool urlSafe) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (urlSafe ? '-' : '+')) return 62;
  if (c == (urlSafe ? '_' : '/')) return 63;
  return -1;
}

// Copies N bytes without a check, so s must hold at least that many. The callers have verified the
// size beforehand.
template <std::size_t N>
std::array<std::uint8_t, N> toArray(const std::string& s) {
  std::array<std::uint8_t, N> out{};
  std::memcpy(out.data(), s.data(), N);
  return out;
}

// The first decoding (hex, base64, URL-safe base64) that yields exactly n bytes.
std::optional<std::string> decodeKeyText(std::string_view t, std::size_t n) {
  // The size check settles texts that are valid in several encodings. For n = 32, 64 hex digits
  // give 32 bytes, though as base64 they would give 48. The 44 characters of a base64 key could
  // give only 22 bytes as hex.
  if (auto h = decodeHex(t); h && h->size() == n) return h;
  if (auto b = decodeBase64(t, false); b && b->size() == n) return b;
  if (auto u = decodeBase64(t, true); u && u->size() == n) return u;
  return std::nullopt;
}

}  // namespace

std::string builtinPublicKey() {
  return TELVIX_UPDATE_PUBLIC_KEY;
}

std::optional<std::string> decodeHex(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(s.size() / 2);
  for (std::size_t i = 0; i < s.size(); i += 2) {
    const int hi = hexValue(s[i]);
    const int lo = hexValue(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "4f" gives 4 << 4 | 15, which is 79. Empty input yields an
    // empty string, not nullopt.
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

std::optional<std::string> decodeBase64(std::string_view s, bool urlSafe) {
  std::string chars;
  chars.reserve(s.size());
  for (const char c : s) {
    if (c != '\r' && c != '\n') chars.push_back(c);
  }
  // Counted after line breaks are removed, so wrapped text passes. Other white space stays in and
  // is refused as an invalid character.
  if (chars.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(chars.size() / 4 * 3);
  for (std::size_t i = 0; i < chars.size(); i += 4) {
    const bool last = i + 4 == chars.size();
    int pad = 0;
    // Padding is recognised only at the end of the last group, as one or two signs.
    if (last && chars[i + 3] == '=') pad = chars[i + 2] == '=' ? 2 : 1;
    std::uint32_t group = 0;
    for (int j = 0; j < 4; ++j) {
      int v = 0;
      if (j < 4 - pad) {
        v = base64Value(chars[i + j], urlSafe);
        if (v < 0) return std::nullopt;
      }
      // Four 6-bit values make 24 bits, with padded places counting as zero. "TQ==" has the values
      // 19 and 16, giving 0x4D0000, and with pad at 2 only the first byte, 0x4D or "M", is
      // written.
      group = group << 6 | static_cast<std::uint32_t>(v);
    }
    out.push_back(static_cast<char>(group >> 16));
    if (pad < 2) out.push_back(static_cast<char>(group >> 8 & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(group & 0xff));
  }
  return out;
}

base::Result<PublicKey> parsePublicKey(std::string_view text) {
  const std::string_view t = base::trimSpace(text);
  if (t.empty()) return base::fail("empty public key");
  auto key = decodeKeyText(t, 32);
  if (!key) return base::fail("unsupported public key format or size (want 32 bytes)");
  return toArray<32>(*key);
}

base::Result<Signature> decodeSignature(std::string_view file) {
  // A 64-byte input counts as raw once one byte is neither printable ASCII nor a control character
  // from tab to carriage return. Pure text of that length goes on to the text decoders, where 64
  // hex digits fail because they give only 32 bytes.
  if (file.size() == 64) {
    bool binary = false;
    for (const char ch : file) {
      const auto c = static_cast<unsigned char>(ch);
      const bool printable = c >= 0x20 && c <= 0x7e;
      const bool control = c >= '\t' && c <= '\r';
      if (!printable && !control) binary = true;
    }
    if (binary) return toArray<64>(std::string(file));
  }
  auto sig = decodeKeyText(base::trimSpace(file), 64);
  if (!sig) return base::fail("unsupported signature encoding or size (want 64 bytes)");
  return toArray<64>(*sig);
}

// False covers malformed keys and signatures and libgcrypt failures as well as a mismatch, so the
// caller cannot tell these apart.
bool verifyEd25519(const PublicKey& key, std::string_view message, const Signature& sig) {
  crypto::initGcrypt();
  // Checks [S]B = R + [k]A with k = SHA-512(R || A || M) mod L. The message
  // is hashed as a stream: libgcrypt's S-expressions cannot carry data
  // larger than 64 KiB, which rules out its one-call EdDSA verification for
  // release files.
  EcContext ec;
  if (gcry_mpi_ec_new(&ec.ctx, nullptr, "Ed25519") != 0) return false;
  Mpi order(gcry_mpi_ec_get_mpi("n", ec.ctx, 1));
  // The signature is R in its first 32 bytes and S in its last 32. S must be below the group
  // order, since S plus the order would otherwise satisfy the same equation and give a second
  // signature for one message.
  Mpi s(littleEndian(sig.data() + 32, 32));
  if (order.m == nullptr || s.m == nullptr || gcry_mpi_cmp(s.m, order.m) >= 0) return false;

  Point a;
  Point r;
  if (!decodePoint(key.data(), a, ec.ctx) || !decodePoint(sig.data(), r, ec.ctx)) return false;

  gcry_md_hd_t md = nullptr;
  if (gcry_md_open(&md, GCRY_MD_SHA512, 0) != 0) return false;
  // The order R, key, message is fixed by the algorithm, and the encoded bytes are hashed as
  // received, not re-encoded from the decoded points.
  gcry_md_write(md, sig.data(), 32);
  gcry_md_write(md, key.data(), 32);
  gcry_md_write(md, message.data(), message.size());
  // The digest memory belongs to md, so the number has to be built before the hash handle is
  // closed.
  Mpi k(littleEndian(gcry_md_read(md, GCRY_MD_SHA512), 64));
  gcry_md_close(md);
  if (k.m == nullptr) return false;
  gcry_mpi_mod(k.m, k.m, order.m);

  // The last argument asks for a copy, which Point may then release independently of the context.
  Point base(gcry_mpi_ec_get_point("g", ec.ctx, 1));
  Point left;
  Point ka;
  Point right;
  if (base.p == nullptr) return false;
  gcry_mpi_ec_mul(left.p, s.m, base.p, ec.ctx);
  gcry_mpi_ec_mul(ka.p, k.m, a.p, ec.ctx);
  gcry_mpi_ec_add(right.p, r.p, ka.p, ec.ctx);

  Mpi x1(gcry_mpi_new(0));
  Mpi y1(gcry_mpi_new(0));
  Mpi x2(gcry_mpi_new(0));
  Mpi y2(gcry_mpi_new(0));
  // Points are held in projective form, where one point has many representations, so both sides
  // are reduced to affine x and y before comparing. A failed conversion counts as a failed
  // verification.
  if (gcry_mpi_ec_get_affine(x1.m, y1.m, left.p, ec.ctx) != 0) return false;
  if (gcry_mpi_ec_get_affine(x2.m, y2.m, right.p, ec.ctx) != 0) return false;
  return gcry_mpi_cmp(x1.m, x2.m) == 0 && gcry_mpi_cmp(y1.m, y2.m) == 0;
}

}  // namespace update
