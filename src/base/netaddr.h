#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// An IP address as parsed from text: IPv4 (4 bytes) or IPv6 (16 bytes, with
// an optional zone such as "eth0"). The rules follow the strict textual forms:
// IPv4 is four decimal fields without leading zeros, IPv6 is RFC 4291 text
// with at most one "::" and an optional trailing dotted IPv4 part.
struct IPAddr {
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four bytes
  bool is4 = false;
  std::string zone;  // IPv6 only

  static IPAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  static IPAddr v6(const std::array<std::uint8_t, 16>& b, std::string zone = {});

  int bitLen() const { return is4 ? 32 : 128; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool is4In6() const;
  // The IPv4 address inside an IPv4-mapped IPv6 address; otherwise a copy.
  IPAddr unmap() const;
  IPAddr withoutZone() const;
  // Canonical text: dotted IPv4; RFC 5952 IPv6 (lower case, the longest run
  // of two or more zero groups as "::", mapped IPv4 as ::ffff:a.b.c.d), then
  // "%zone" when a zone is set.
  std::string str() const;

  bool operator==(const IPAddr&) const = default;
};

// An address plus a prefix length. The address keeps its host bits: the
// text "10.1.2.3/8" stays "10.1.2.3/8".
struct IPPrefix {
  IPAddr addr;
  int bits = 0;

  std::string str() const;
  bool operator==(const IPPrefix&) const = default;
};

// Parses an IPv4 or IPv6 address; IPv6 may carry a non-empty zone.
std::optional<IPAddr> parseIPAddr(std::string_view s);
// Parses "address/bits" without zone; bits is a decimal number without sign
// or leading zero, at most the family's width.
std::optional<IPPrefix> parseIPPrefix(std::string_view s);

}  // namespace base
