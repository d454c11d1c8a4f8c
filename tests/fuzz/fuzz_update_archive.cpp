#include <cstddef>
#include <cstdint>
#include <string_view>

#include "update/archive.h"
#include "update/exe_format.h"
#include "update/signature.h"

// The first byte picks the archive format; the rest is the archive. Also
// feeds the signature and key decoders, which read downloaded text too, and
// the executable header check, which reads the downloaded program.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const char* names[] = {"release.zip", "release.tar.gz", "release.tgz"};
  (void)update::extractBinaryFromArchive(names[data[0] % 3], rest, "telvix.exe");
  (void)update::decodeSignature(rest);
  (void)update::parsePublicKey(rest);
  (void)update::isExecutableFor(rest, update::Platform::Windows);
  (void)update::isExecutableFor(rest, update::Platform::Linux);
  return 0;
}
