/*
 * Converts IP addresses and prefixes between text and bytes. parseIPAddr picks the family from the
 * first '.' or ':' it meets and hands the text to one of two strict parsers, which work on views
 * and report failure as false. parseIPPrefix splits off the length and reuses parseIPAddr for the
 * rest. In the other direction, str writes the canonical text, so different spellings of one IPv6
 * address come out the same.
 */
#include "base/netaddr.h"

#include <cstdio>

namespace base {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four decimal fields of 1 to 3 digits, each at most 255, no leading zero.
bool parseIPv4(std::string_view s, std::uint8_t out[4]) {
  int field = 0;
  int value = 0;
  int digits = 0;
  // The loop runs one step past the end, so the last field is closed by the same branch as a field
  // followed by a dot.
  for (std::size_t i = 0; i <= s.size(); i++) {
    if (i == s.size() || s[i] == '.') {
      // The field check comes before the store, so a fifth field fails instead of writing past
      // out[3].
      if (digits == 0 || field > 3) return false;
      out[field++] = static_cast<std::uint8_t>(value);
      value = 0;
      digits = 0;
      continue;
    }
    char c = s[i];
    if (c < '0' || c > '9') return false;
    // A second digit after a lone 0 is refused: "0" passes, "01" does not.
    if (digits == 1 && value == 0) return false;  // leading zero
    value = value * 10 + (c - '0');
    if (++digits > 3 || value > 255) return false;
  }
  return field == 4;
}

// Fills ip from the left, two bytes per group, and notes where "::" stood; the gap is opened only
// at the end, once the number of bytes after it is known. When it returns false, ip may hold a
// partly parsed address.
bool parseIPv6(std::string_view s, std::array<std::uint8_t, 16>& ip) {
  ip.fill(0);
  int ellipsis = -1;  // byte position of "::"
  std::size_t i = 0;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    i = 2;
    if (i == s.size()) return true;
  }
  int n = 0;  // bytes filled
  while (n < 16) {
    std::size_t start = i;
    std::uint32_t acc = 0;
    while (i < s.size()) {
      int h = hexValue(s[i]);
      if (h < 0) break;
      acc = (acc << 4) | static_cast<std::uint32_t>(h);
      i++;
      // Tested after each digit, so a fifth digit fails at once and acc never exceeds 16 bits.
      if (i - start > 4) return false;
    }
    if (i == start) return false;
    // An embedded IPv4 address takes the last four bytes.
    if (i < s.size() && s[i] == '.') {
      // Without "::" the dotted part must follow exactly six groups (12 bytes); with it, four free
      // bytes are enough.
      if (ellipsis < 0 && n != 12) return false;
      if (n + 4 > 16) return false;
      std::uint8_t v4[4];
      // The text is parsed again from the start of the group, because its first digits were just
      // read as hexadecimal.
      if (!parseIPv4(s.substr(start), v4)) return false;
      for (int k = 0; k < 4; k++) ip[n + k] = v4[k];
      n += 4;
      i = s.size();
      break;
    }
    ip[n] = static_cast<std::uint8_t>(acc >> 8);
    ip[n + 1] = static_cast<std::uint8_t>(acc);
    n += 2;
    if (i == s.size()) break;
    // A single trailing colon is an error; the check also guarantees that s[i] exists after the
    // step below.
    if (s[i] != ':' || i + 1 == s.size()) return false;
    i++;
    if (s[i] == ':') {
      if (ellipsis >= 0) return false;
      ellipsis = n;
      i++;
      if (i == s.size()) break;
    }
  }
  if (i != s.size()) return false;
  if (n < 16) {
    if (ellipsis < 0) return false;
    int shift = 16 - n;
    // Moves the groups after "::" to the end, last byte first because the ranges can overlap. For
    // "1::2", n is 4 and ellipsis is 2, so shift is 12: bytes 2 and 3 go to 14 and 15, and bytes 2
    // to 13 are cleared.
    for (int k = n - 1; k >= ellipsis; k--) ip[k + shift] = ip[k];
    for (int k = ellipsis + shift - 1; k >= ellipsis; k--) ip[k] = 0;
  } else if (ellipsis >= 0) {
    return false;  // "::" must stand for at least one group
  }
  return true;
}

}  // namespace

// The twelve unused bytes stay zero, which the defaulted operator== relies on, since it compares
// the whole array.
IPAddr IPAddr::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IPAddr ip;
  ip.is4 = true;
  ip.bytes[0] = a;
  ip.bytes[1] = b;
  ip.bytes[2] = c;
  ip.bytes[3] = d;
  return ip;
}

IPAddr IPAddr::v6(const std::array<std::uint8_t, 16>& b, std::string zone) {
  IPAddr ip;
  ip.bytes = b;
  ip.zone = std::move(zone);
  return ip;
}

bool IPAddr::is4In6() const {
  if (is4) return false;
  for (int i = 0; i < 10; i++) {
    if (bytes[i] != 0) return false;
  }
  return bytes[10] == 0xff && bytes[11] == 0xff;
}

IPAddr IPAddr::unmap() const {
  if (!is4In6()) return *this;
  // The zone is dropped here, as an IPv4 address has none.
  return v4(bytes[12], bytes[13], bytes[14], bytes[15]);
}

IPAddr IPAddr::withoutZone() const {
  IPAddr ip = *this;
  ip.zone.clear();
  return ip;
}

std::string IPAddr::str() const {
  char buf[64];
  if (is4) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
    return buf;
  }
  std::string out;
  if (is4In6()) {
    std::snprintf(buf, sizeof buf, "::ffff:%u.%u.%u.%u", bytes[12], bytes[13], bytes[14], bytes[15]);
    out = buf;
  } else {
    // The longest run of at least two zero groups becomes "::" (the first
    // such run when several are equally long).
    int bestStart = -1;
    int bestLen = 0;
    for (int g = 0; g < 8;) {
      if (bytes[2 * g] == 0 && bytes[2 * g + 1] == 0) {
        int start = g;
        while (g < 8 && bytes[2 * g] == 0 && bytes[2 * g + 1] == 0) g++;
        if (g - start > bestLen && g - start >= 2) {
          bestStart = start;
          bestLen = g - start;
        }
      } else {
        g++;
      }
    }
    for (int g = 0; g < 8; g++) {
      if (g == bestStart) {
        out += "::";
        // The loop's own g++ adds the last step. For 2001:db8::1 the run starts at group 2 with
        // length 5, so g becomes 6 and then 7.
        g += bestLen - 1;
        continue;
      }
      // No colon is added after "::", which already ends in one.
      if (!out.empty() && out.back() != ':') out += ':';
      std::snprintf(buf, sizeof buf, "%x", (bytes[2 * g] << 8) | bytes[2 * g + 1]);
      out += buf;
    }
  }
  if (!zone.empty()) {
    out += '%';
    out += zone;
  }
  return out;
}

std::string IPPrefix::str() const { return addr.str() + "/" + std::to_string(bits); }

std::optional<IPAddr> parseIPAddr(std::string_view s) {
  for (char c : s) {
    if (c == '.') {
      std::uint8_t v4[4];
      if (!parseIPv4(s, v4)) return std::nullopt;
      return IPAddr::v4(v4[0], v4[1], v4[2], v4[3]);
    }
    if (c == ':') {
      std::string zone;
      std::size_t pct = s.find('%');
      if (pct != std::string_view::npos) {
        zone = std::string(s.substr(pct + 1));
        if (zone.empty()) return std::nullopt;
        // The zone is cut off before parsing, so parseIPv6 sees only the address itself.
        s = s.substr(0, pct);
      }
      std::array<std::uint8_t, 16> b;
      if (!parseIPv6(s, b)) return std::nullopt;
      return IPAddr::v6(b, std::move(zone));
    }
  }
  return std::nullopt;
}

std::optional<IPPrefix> parseIPPrefix(std::string_view s) {
  std::size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view addrText = s.substr(0, slash);
  std::string_view bitsText = s.substr(slash + 1);
  // Refused here because parseIPAddr would accept a zone.
  if (addrText.find('%') != std::string_view::npos) return std::nullopt;
  auto addr = parseIPAddr(addrText);
  if (!addr) return std::nullopt;
  // Three digits are enough for 128 and keep the sum below at 999 or less, so it can't overflow.
  if (bitsText.empty() || bitsText.size() > 3) return std::nullopt;
  if (bitsText.size() > 1 && bitsText[0] == '0') return std::nullopt;
  int bits = 0;
  for (char c : bitsText) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  if (bits > addr->bitLen()) return std::nullopt;
  return IPPrefix{std::move(*addr), bits};
}

}  // namespace base
