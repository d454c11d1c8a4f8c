/*
 * Decides from an adapter listing whether an OpenVPN tunnel device is up. Windows adapters are
 * matched by name and description text, Linux devices by kind and name. The predicates judge
 * identity alone; the functions that take an AdapterList add the up check and pass a listing error
 * on, so a failed listing stays distinct from no match.
 */
#include "monitor/adapters.h"

#include <algorithm>

#include "base/text.h"

namespace monitor {

bool isOpenVPNAdapter(std::string_view friendlyName, std::string_view description) {
  // The literals below are lower case, so both texts are folded first.
  const std::string name = base::foldCase(friendlyName);
  const std::string desc = base::foldCase(description);
  return base::startsWith(name, "openvpn") || base::contains(desc, "openvpn") || base::contains(desc, "tap-windows");
}

base::Result<bool> openVPNAdapterUp(AdapterList& adapters) {
  auto list = adapters.List();
  if (!list) return base::fail(list.error());
  return std::any_of(list->begin(), list->end(),
                     [](const Adapter& a) { return a.up && isOpenVPNAdapter(a.friendlyName, a.description); });
}

namespace {

// A name the kernel gives a device created without one: prefix and a number.
bool kernelNamed(std::string_view name, std::string_view prefix) {
  // The size test rejects a bare "tun", because all_of is true for an empty range. "tun12" passes,
  // "tun-home" does not.
  if (!base::startsWith(name, prefix) || name.size() == prefix.size()) return false;
  const std::string_view number = name.substr(prefix.size());
  return std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool isOpenVPNDevice(const Adapter& a, std::string_view dev) {
  const bool layer3 = a.kind == DeviceKind::Tun || a.kind == DeviceKind::OpenVPNOffload;
  const bool layer2 = a.kind == DeviceKind::Tap;
  if (dev == "tun") return layer3 && kernelNamed(a.friendlyName, "tun");
  if (dev == "tap") return layer2 && kernelNamed(a.friendlyName, "tap");
  // Kind and prefix must still agree here: a Tap device named "tun0" is refused.
  if (dev.empty()) {
    return (layer3 && kernelNamed(a.friendlyName, "tun")) || (layer2 && kernelNamed(a.friendlyName, "tap"));
  }
  // The kind test keeps an ordinary interface out even when its name equals dev.
  return (layer3 || layer2) && a.friendlyName == dev;
}

base::Result<std::optional<std::string>> openVPNDeviceFor(AdapterList& adapters, std::string_view dev) {
  auto list = adapters.List();
  if (!list) return base::fail(list.error());
  for (const Adapter& a : *list) {
    if (a.up && isOpenVPNDevice(a, dev)) return std::optional<std::string>(a.friendlyName);
  }
  return std::optional<std::string>{};
}

base::Result<bool> openVPNDeviceUp(AdapterList& adapters, std::string_view dev) {
  auto list = adapters.List();
  if (!list) return base::fail(list.error());
  return std::any_of(list->begin(), list->end(), [&](const Adapter& a) { return a.up && isOpenVPNDevice(a, dev); });
}

}  // namespace monitor
