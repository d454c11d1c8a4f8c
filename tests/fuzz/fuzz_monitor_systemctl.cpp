// systemctl output: "show" properties and unit listings.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "monitor/systemd_services.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)monitor::serviceStateFromUnit(monitor::parseSystemctlShow(text));
  for (const auto& unit : monitor::parseUnitNames(text)) {
    if (!monitor::validUnitName(unit)) __builtin_trap();
  }
  return 0;
}
