/*
 * Recognises a program file for a platform by its leading bytes, without parsing the rest.
 */
#include "update/exe_format.h"

#include <cstdint>

namespace update {
namespace {

bool isELF(std::string_view head) {
  // The literal is split because a hex escape takes in every hex digit that follows, and the E
  // would become part of it.
  constexpr std::string_view kMagic(
      "\x7f"
      "ELF");
  return head.substr(0, kMagic.size()) == kMagic;
}

bool isPE(std::string_view head) {
  constexpr std::size_t kOffsetField = 0x3c;
  if (head.substr(0, 2) != "MZ" || head.size() < kOffsetField + 4) return false;
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    // The field is little-endian: bytes 80 00 00 00 give 128, so `head` must hold at least 132
    // bytes.
    offset |= std::uint64_t{static_cast<unsigned char>(head[kOffsetField + i])} << (8 * i);
  }
  // Testing the offset first keeps the subtraction from wrapping around.
  if (offset > head.size() || head.size() - offset < 4) return false;
  return head.substr(offset, 4) == std::string_view("PE\0\0", 4);
}

}  // namespace

bool isExecutableFor(std::string_view head, Platform platform) {
  return platform == Platform::Windows ? isPE(head) : isELF(head);
}

std::string_view platformName(Platform platform) {
  return platform == Platform::Windows ? "Windows" : "Linux";
}

std::string_view executableHeaderName(Platform platform) {
  return platform == Platform::Windows ? "PE" : "ELF";
}

}  // namespace update
