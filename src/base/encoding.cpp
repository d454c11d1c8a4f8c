#include "base/encoding.h"

#include <algorithm>
#include <cstring>

namespace base {

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string encodeBase64(const void* data, std::size_t len) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::string out;
  out.reserve((len + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= len; i += 3) {
    std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    out += kBase64Alphabet[(v >> 18) & 63];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += kBase64Alphabet[(v >> 6) & 63];
    out += kBase64Alphabet[v & 63];
  }
  if (len - i == 1) {
    std::uint32_t v = std::uint32_t{p[i]} << 16;
    out += kBase64Alphabet[(v >> 18) & 63];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += "==";
  } else if (len - i == 2) {
    std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8);
    out += kBase64Alphabet[(v >> 18) & 63];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += kBase64Alphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string encodeBase64(std::string_view data) { return encodeBase64(data.data(), data.size()); }

std::optional<std::vector<std::uint8_t>> decodeBase64(std::string_view s) {
  if (s.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(s.size() / 4 * 3);
  for (std::size_t i = 0; i < s.size(); i += 4) {
    const bool last = i + 4 == s.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; k++) {
      char c = s[i + k];
      if (c == '=') {
        // Padding only at the end of the last quantum, one or two of it.
        if (!last || k < 2) return std::nullopt;
        pad++;
        v[k] = 0;
        continue;
      }
      if (pad > 0) return std::nullopt;
      v[k] = base64Value(c);
      if (v[k] < 0) return std::nullopt;
    }
    std::uint32_t bits = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                         (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    out.push_back(static_cast<std::uint8_t>(bits >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(bits >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(bits));
  }
  return out;
}

std::string encodeHex(const void* data, std::size_t len) {
  static constexpr char digits[] = "0123456789abcdef";
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::string out;
  out.reserve(len * 2);
  for (std::size_t i = 0; i < len; i++) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

std::string encodeHex(std::string_view data) { return encodeHex(data.data(), data.size()); }

std::optional<std::vector<std::uint8_t>> decodeHex(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(s.size() / 2);
  for (std::size_t i = 0; i < s.size(); i += 2) {
    int hi = hexValue(s[i]);
    int lo = hexValue(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
  }
  return out;
}

void wipe(void* data, std::size_t len) {
  if (data == nullptr || len == 0) return;
  std::memset(data, 0, len);
  // The compiler must assume the empty statement reads the buffer, so the
  // stores stay even when the buffer dies next.
  __asm__ __volatile__("" : : "r"(data) : "memory");
}

namespace {

// Only the elements up to the size may be written through data(); growing
// the size to the capacity makes the whole storage addressable without a
// reallocation.
template <class Container>
void wipeWhole(Container& c) {
  c.resize(c.capacity());
  wipe(c.data(), c.size() * sizeof(typename Container::value_type));
  c.clear();
}

}  // namespace

void wipe(std::string& s) { wipeWhole(s); }
void wipe(std::u16string& s) { wipeWhole(s); }
void wipe(std::vector<std::uint8_t>& v) { wipeWhole(v); }

void reserveWiped(std::string& s, std::size_t capacity) {
  if (capacity <= s.capacity()) return;
  std::string grown;
  grown.reserve(std::max(capacity, s.capacity() * 2));
  grown.append(s);
  wipe(s);
  s.swap(grown);
}

}  // namespace base
