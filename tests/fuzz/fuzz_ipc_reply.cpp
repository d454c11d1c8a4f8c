// Feeds arbitrary bytes to the decoder of helper reply lines, which reads
// what another process wrote.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ipc/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto r = ipc::DecodeResponse(line);
  if (r) {
    // Touch what a caller would read.
    volatile std::size_t n = r->Endpoints.size() + r->Version.size() + r->State.size();
    (void)n;
    if (r->Cert) (void)r->Cert->NotAfter.unixSec;
  }
  return 0;
}
