// Built from telvix_ipc, whole, and only the archives the helper protocol
// may use (tests/CMakeLists.txt lists them): a symbol it takes from any
// other module leaves the link unresolved. Running it makes one round trip
// through the protocol's own operations.
#include <string>

#include "ipc/protocol.h"

int main() {
  const auto line = ipc::EncodeRequest(ipc::Request{.Op = std::string(ipc::OpHeartbeat)});
  auto reply = ipc::DecodeResponse(R"({"v":1,"ok":true})");
  if (!line || !reply || !ipc::CheckResponse(*reply)) return 1;
  const ipc::TunnelSpec unnamed{.Type = "wireguard"};
  return unnamed.Validate() ? 1 : 0;
}
