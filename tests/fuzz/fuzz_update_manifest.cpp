#include <cstddef>
#include <cstdint>
#include <string_view>

#include "update/release_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = update::decodeManifest(text);
  if (!manifest) return 0;
  for (const auto platform : {update::Platform::Windows, update::Platform::Linux}) {
    (void)update::resultFromManifest(*manifest, "https://example.invalid/manifest.json", "1.0.40", platform);
  }
  return 0;
}
