#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vpnimport/ovpn_import.h"
#include "vpnrules/host.h"
#include "vpnrules/ovpn_directives.h"
#include "vpnrules/ovpn_inline.h"

// A successful import always has remotes with a port and a transport, and
// keeps only inline material that may be written back between tags.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = vpnimport::ParseOVPN(text);
  if (!parsed) return 0;
  if (parsed->options.Remotes.empty()) std::abort();
  for (const auto& r : parsed->options.Remotes) {
    if (r.Port == 0 || (r.Proto != "udp" && r.Proto != "tcp") || !vpnrules::validHost(r.Host, vpnrules::Zone::Refused))
      std::abort();
  }
  for (const auto& d : parsed->options.Extra) {
    if (!vpnrules::isAllowedOVPNExtraDirective(d.Name)) std::abort();
  }
  for (const auto& [kind, value] : parsed->secrets) {
    if (!vpnrules::CheckOVPNInlineSecret(kind, value)) std::abort();
  }
  vpnconn::Connection c;
  c.Type = "openvpn";
  c.OpenVPN = parsed->options;
  (void)c.Validate();
  if (c.Endpoints().empty()) std::abort();
  return 0;
}
