// Phonebook files are read from the user's and the all-users profile and
// may hold anything.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ras/phonebook_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& e : ras::parsePBK(text)) {
    const auto endpoints = ras::rasEndpoints(e.PhoneNumber, e.VpnStrategy);
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
      for (std::size_t j = i + 1; j < endpoints.size(); ++j) {
        if (endpoints[i] == endpoints[j]) __builtin_trap();
      }
    }
    (void)ras::typeForStrategy(e.VpnStrategy);
  }
  return 0;
}
