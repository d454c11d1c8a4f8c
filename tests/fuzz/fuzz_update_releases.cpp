#include <cstddef>
#include <cstdint>
#include <string_view>

#include "update/release_json.h"

// Releases JSON as GitHub would send it, through decoding and the choice of
// release, asset and signature.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto releases = update::decodeReleases(text);
  if (releases) {
    (void)update::resultFromReleases(*releases, "beta", "1.0.40", update::Platform::Windows);
    (void)update::resultFromReleases(*releases, "beta", "1.0.40", update::Platform::Linux);
    (void)update::resultFromReleases(std::move(*releases), "stable", "1.0.40");
  }
  return 0;
}
