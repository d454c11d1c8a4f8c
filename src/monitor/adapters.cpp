#include "monitor/adapters.h"

#include "base/text.h"

namespace monitor {

bool isOpenVPNAdapter(std::string_view friendlyName, std::string_view description) {
  const std::string name = base::foldCase(friendlyName);
  const std::string desc = base::foldCase(description);
  return base::startsWith(name, "openvpn") || base::contains(desc, "openvpn") || base::contains(desc, "tap-windows");
}

base::Result<bool> openVPNAdapterUp(AdapterList& adapters) {
  auto list = adapters.List();
  if (!list) return base::fail(list.error());
  for (const Adapter& a : *list) {
    if (!a.up) continue;
    if (a.tunTap || isOpenVPNAdapter(a.friendlyName, a.description)) return true;
  }
  return false;
}

}  // namespace monitor
