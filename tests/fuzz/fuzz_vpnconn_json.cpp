#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vpnconn/connection.h"

// The store's record decoder: anything it accepts must encode and decode
// back to the same record.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool strict : {true, false}) {
    auto c = vpnconn::DecodeConnection(text, {.strict = strict});
    if (!c) continue;
    (void)c->Validate();
    (void)c->Endpoints();
    auto back = vpnconn::DecodeConnection(vpnconn::EncodeConnection(*c, {.indent = "  ", .escapeHTML = true}),
                                          {.strict = true});
    if (!back || !(*back == *c)) std::abort();
  }
  return 0;
}
