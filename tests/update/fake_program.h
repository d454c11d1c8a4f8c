#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "update/update.h"

namespace updatetest {

// The smallest file heads by which each platform's loader knows its
// executables, followed by `body`.
inline std::string elfProgram(std::string_view body) {
  // Magic, 64-bit, little-endian, version 1.
  std::string out = std::string("\x7f") + "ELF" + "\x02\x01\x01";
  out.resize(64, '\0');
  return out + std::string(body);
}

// "MZ", the offset of the PE header at 0x3c, and "PE\0\0" there.
inline std::string peProgram(std::string_view body, std::uint32_t peOffset = 0x80) {
  std::string out = "MZ";
  out.resize(0x3c, '\0');
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((peOffset >> (8 * i)) & 0xff));
  out.resize(peOffset, '\0');
  out += std::string("PE\0\0", 4);
  return out + std::string(body);
}

inline std::string programFor(update::Platform platform, std::string_view body) {
  return platform == update::Platform::Windows ? peProgram(body) : elfProgram(body);
}

// A release asset name this build picks for its own platform.
inline std::string assetNameFor(update::Platform platform) {
  return platform == update::Platform::Windows ? "telvix.exe" : "telvix-linux-amd64";
}

}  // namespace updatetest
