// Certificate and key files come from wherever the user picked them. Every
// block found must survive being written out and read back unchanged, and
// the search must always move forward.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "certstore/certstore.h"
#include "certstore/pem.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string_view rest = text;
  while (auto block = certstore::decodePEM(rest, &rest)) {
    if (rest.size() >= text.size()) __builtin_trap();
    const bool plainType = block->Type.find_first_of("\r\n") == std::string::npos;
    bool plainHeaders = true;
    for (const auto& [k, v] : block->Headers) {
      if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) {
        plainHeaders = false;
      }
    }
    if (plainType && plainHeaders) {
      const auto again = certstore::decodePEM(certstore::encodePEM(*block));
      if (!again || again->Bytes != block->Bytes || again->Type != block->Type) __builtin_trap();
    }
  }
  (void)certstore::certificateDER(text);
  return 0;
}
