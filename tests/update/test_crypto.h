/*
 * Makes Ed25519 signatures for tests, along with the hex and base64 texts used around them.
 * signWith drives the work: it readies libgcrypt, hashes the seed and assembles key and signature
 * through mpiLE, sha512, encodePoint and leBytes. Ed25519 stores numbers little-endian while
 * libgcrypt's unsigned format is big-endian, so mpiLE and leBytes reverse the bytes at that
 * border. Keys and signatures are raw bytes until toHex or toBase64 turns them into text.
 */
#pragma once

// Signing with a known Ed25519 key, so tests can produce release
// signatures the way tools/sign-release does.

#include <gcrypt.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

namespace updatetest {

// RFC 8032, section 7.1, test 1.
inline const std::string kSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
inline const std::string kPublicHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
inline const std::string kPublicStdB64 = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
// Differs from the standard form in one character, / against _, and keeps the = padding.
inline const std::string kPublicURLB64 = "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo=";

inline std::string fromHex(std::string_view h) {
  std::string out;
  // Takes two digits at a time, so an odd last digit is dropped; std::stoi throws if a pair does
  // not start with a hex digit.
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

inline std::string toHex(std::string_view b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (const char c : b) {
    // Without the unsigned cast, bytes from 0x80 up could be negative and index before the table.
    out.push_back(digits[static_cast<unsigned char>(c) >> 4]);
    out.push_back(digits[static_cast<unsigned char>(c) & 15]);
  }
  return out;
}

inline std::string toBase64(std::string_view b, bool urlSafe = false) {
  const char* alphabet = urlSafe ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                                 : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    const std::uint32_t v = static_cast<unsigned char>(b[i]) << 16 | static_cast<unsigned char>(b[i + 1]) << 8 |
                            static_cast<unsigned char>(b[i + 2]);
    // Shifts of 18, 12, 6 and 0 cut the 24 bits into four 6-bit indexes, highest first.
    for (int k = 3; k >= 0; --k) out.push_back(alphabet[v >> (6 * k) & 63]);
  }
  // One leftover byte gives two symbols and two pads: "M" is 0x4D, indexes 19 and 16, so "TQ==".
  // Both alphabets are padded.
  if (b.size() - i == 1) {
    const std::uint32_t v = static_cast<unsigned char>(b[i]) << 16;
    out += {alphabet[v >> 18 & 63], alphabet[v >> 12 & 63], '=', '='};
  } else if (b.size() - i == 2) {
    const std::uint32_t v = static_cast<unsigned char>(b[i]) << 16 | static_cast<unsigned char>(b[i + 1]) << 8;
    out += {alphabet[v >> 18 & 63], alphabet[v >> 12 & 63], alphabet[v >> 6 & 63], '='};
  }
  return out;
}

inline void gcryptReady() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Skips the setup if the process has already initialised libgcrypt; otherwise the version
    // check has to come before the other calls.
    if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
      gcry_check_version(nullptr);
      gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
      gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
  });
}

// Takes its argument by value so it can reverse a copy. The caller releases the returned number.
inline gcry_mpi_t mpiLE(std::string b) {
  std::reverse(b.begin(), b.end());
  gcry_mpi_t m = nullptr;
  gcry_mpi_scan(&m, GCRYMPI_FMT_USG, b.data(), b.size(), nullptr);
  return m;
}

inline std::string sha512(std::initializer_list<std::string_view> parts) {
  gcry_md_hd_t md = nullptr;
  gcry_md_open(&md, GCRY_MD_SHA512, 0);
  for (std::string_view p : parts) gcry_md_write(md, p.data(), p.size());
  // The digest buffer belongs to the handle, so it is copied before the handle is closed.
  std::string out(reinterpret_cast<const char*>(gcry_md_read(md, GCRY_MD_SHA512)), 64);
  gcry_md_close(md);
  return out;
}

// 32 bytes little-endian of a number below 2^256.
inline std::string leBytes(gcry_mpi_t m) {
  unsigned char buf[32] = {};
  std::size_t n = 0;
  gcry_mpi_print(GCRYMPI_FMT_USG, buf, sizeof buf, &n, m);
  std::string be(reinterpret_cast<char*>(buf), n);
  std::string out(be.rbegin(), be.rend());
  // Printing drops leading zero bytes, so the reversed text is padded at its high end: 258 prints
  // as 01 02 and becomes 02 01 plus 30 zero bytes.
  out.resize(32, '\0');
  return out;
}

inline std::string encodePoint(gcry_mpi_point_t p, gcry_ctx_t ctx) {
  gcry_mpi_t x = gcry_mpi_new(0);
  gcry_mpi_t y = gcry_mpi_new(0);
  gcry_mpi_ec_get_affine(x, y, p, ctx);
  std::string out = leBytes(y);
  // y is below 2^255, which leaves the top bit of the last byte free to hold the parity of x.
  if (gcry_mpi_test_bit(x, 0)) out[31] = static_cast<char>(out[31] | 0x80);
  gcry_mpi_release(x);
  gcry_mpi_release(y);
  return out;
}

// RFC 8032 signing with a 32-byte seed, written over libgcrypt's curve
// arithmetic so that messages of any size can be signed (its one-call
// signing is limited to 64 KiB). Returns the public key and signature.
struct Signed {
  std::string publicKey;
  std::string signature;
};

inline Signed signWith(std::string_view message, const std::string& seedHex) {
  gcryptReady();
  gcry_ctx_t ctx = nullptr;
  if (gcry_mpi_ec_new(&ctx, nullptr, "Ed25519") != 0) throw std::runtime_error("no Ed25519");
  const std::string h = sha512({fromHex(seedHex)});
  std::string scalar = h.substr(0, 32);
  // Clears the low three bits, making the scalar a multiple of 8; the next line clears bit 255 and
  // sets bit 254.
  scalar[0] = static_cast<char>(scalar[0] & 248);
  scalar[31] = static_cast<char>((scalar[31] & 127) | 64);
  gcry_mpi_t a = mpiLE(scalar);
  gcry_mpi_t order = gcry_mpi_ec_get_mpi("n", ctx, 1);
  gcry_mpi_point_t g = gcry_mpi_ec_get_point("g", ctx, 1);
  gcry_mpi_point_t pa = gcry_mpi_point_new(0);
  gcry_mpi_ec_mul(pa, a, g, ctx);
  const std::string encA = encodePoint(pa, ctx);

  // The second half of the seed hash takes the place of a random number, so the same seed and
  // message give the same signature.
  gcry_mpi_t r = mpiLE(sha512({h.substr(32), message}));
  gcry_mpi_mod(r, r, order);
  gcry_mpi_point_t pr = gcry_mpi_point_new(0);
  gcry_mpi_ec_mul(pr, r, g, ctx);
  const std::string encR = encodePoint(pr, ctx);
  // The hash covers both encoded points and the message, so encR and encA must be ready by now.
  gcry_mpi_t k = mpiLE(sha512({encR, encA, message}));
  gcry_mpi_mod(k, k, order);
  gcry_mpi_t s = gcry_mpi_new(0);
  // Computes s = k * a + r modulo the group order in two steps; 32 bytes of R and 32 of s form the
  // signature.
  gcry_mpi_mulm(s, k, a, order);
  gcry_mpi_addm(s, s, r, order);
  Signed out{encA, encR + leBytes(s)};
  // order and g were fetched as copies (last argument 1), so they are released here like the rest.
  for (gcry_mpi_t m : {a, order, r, k, s}) gcry_mpi_release(m);
  for (gcry_mpi_point_t p : {g, pa, pr}) gcry_mpi_point_release(p);
  gcry_ctx_release(ctx);
  return out;
}

// The 64 raw signature bytes over `message` with the RFC 8032 test key.
inline std::string sign(std::string_view message) {
  return signWith(message, kSeedHex).signature;
}

}  // namespace updatetest
