#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vpnconn/wg_key.h"
#include "vpnimport/wg_import.h"
#include "vpnrules/host.h"
#include "vpnrules/wireguard.h"

// A successful import carries a usable peer endpoint, a private key the key
// helper accepts, and options that pass validation.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = vpnimport::ParseWGConf(text);
  if (!parsed) return 0;
  if (parsed->peer.Port == 0 || !vpnrules::validHost(parsed->peer.Host, vpnrules::Zone::Refused)) std::abort();
  auto priv = parsed->secrets.find(vpnconn::SecretWGPrivate);
  if (priv == parsed->secrets.end() || !vpnrules::isBase64Key32(priv->second)) std::abort();
  (void)vpnconn::WireGuardPublicKey(priv->second);
  vpnconn::Connection c;
  c.Name = "fuzz";
  c.WireGuard = parsed->options;
  if (!c.Validate()) std::abort();
  return 0;
}
