// nmcli's terse output: connection lists and one profile's settings.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "monitor/nm_profiles.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& c : monitor::parseNMConnectionList(text)) {
    if (c.name.empty() || c.uuid.empty()) __builtin_trap();
  }
  const auto profile = monitor::parseNMProfile(text);
  (void)monitor::nmProfileType(profile);
  for (const auto& e : monitor::nmProfileEndpoints(profile)) {
    if (e.Host.empty()) __builtin_trap();
  }
  (void)monitor::parseVPNData(text);
  return 0;
}
