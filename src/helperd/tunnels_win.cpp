#include "helperd/tunnels.h"

namespace helperd {

std::shared_ptr<TunnelOps> NewPlatformTunnels(const TunnelOptions&) {
  return NewUnsupportedTunnels();
}

}  // namespace helperd
