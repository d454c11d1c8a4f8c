// The connection store file decoder on arbitrary bytes. A file it accepts
// must survive a save: encoding the records and decoding them again gives
// the same records, and encoding is then a fixed point.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string_view>

#include "connstore/store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto conns = connstore::decodeStoreFile(input);
  if (!conns) return 0;

  auto encoded = connstore::encodeStoreFile(*conns);
  if (!encoded) {
    // Only a file near the size limit can grow past it when rewritten.
    if (size < connstore::kStoreSizeLimit / 2) std::abort();
    return 0;
  }
  auto again = connstore::decodeStoreFile(*encoded);
  if (!again || again->size() != conns->size()) std::abort();
  std::map<std::string, vpnconn::Connection> byID;
  for (const auto& c : *conns) byID.emplace(c.ID, c);
  for (const auto& c : *again) {
    const auto it = byID.find(c.ID);
    if (it == byID.end() || !(it->second == c)) std::abort();
  }
  if (connstore::encodeStoreFile(*again).value() != *encoded) std::abort();
  return 0;
}
