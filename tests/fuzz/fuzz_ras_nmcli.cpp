// nmcli's terse output: connection lists, the active list and one profile's
// settings.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ras/nm_profiles.h"
#include "ras/nmcli.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& c : ras::parseNMConnectionList(text)) {
    if (c.name.empty() || c.uuid.empty()) __builtin_trap();
  }
  const auto profile = ras::parseNMProfile(text);
  (void)ras::nmProfileType(profile);
  for (const auto& e : ras::nmProfileEndpoints(profile)) {
    if (e.Host.empty()) __builtin_trap();
  }
  (void)ras::parseVPNData(text);
  // The active list is read line by line: it always ends a line.
  const std::string listing = ras::activeVPNListing(text);
  if (listing.empty() || listing.back() != '\n') __builtin_trap();
  return 0;
}
