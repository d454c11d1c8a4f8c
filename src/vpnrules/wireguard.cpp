#include "vpnrules/wireguard.h"

#include "base/encoding.h"

namespace vpnrules {

bool isBase64Key32(std::string_view s) {
  auto decoded = base::decodeBase64(s);
  if (!decoded) return false;
  const bool ok = decoded->size() == 32;
  // It may be a private key.
  base::wipe(*decoded);
  return ok;
}

}  // namespace vpnrules
