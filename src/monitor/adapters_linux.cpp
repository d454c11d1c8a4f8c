#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "base/text.h"
#include "monitor/adapters.h"

namespace monitor {
namespace {

class LinuxAdapterList final : public AdapterList {
 public:
  base::Result<std::vector<Adapter>> List() override {
    ifaddrs* head = nullptr;
    if (getifaddrs(&head) != 0) return base::fail(std::string("list interfaces: ") + std::strerror(errno));
    std::vector<detail::LinuxInterface> ifaces;
    for (const ifaddrs* i = head; i != nullptr; i = i->ifa_next) {
      if (i->ifa_name == nullptr) continue;
      ifaces.push_back({i->ifa_name, i->ifa_flags});
    }
    freeifaddrs(head);
    return detail::linuxAdapters(ifaces, "/sys/class/net");
  }
};

}  // namespace

std::shared_ptr<AdapterList> systemAdapterList() {
  static const auto list = std::make_shared<LinuxAdapterList>();
  return list;
}

namespace detail {

std::vector<Adapter> linuxAdapters(const std::vector<LinuxInterface>& ifaces, const std::string& sysClassNet) {
  constexpr unsigned kTapFlag = 0x0002;  // IFF_TAP in tun_flags
  std::vector<Adapter> out;
  for (const LinuxInterface& i : ifaces) {
    // getifaddrs reports an interface once per address family.
    if (i.name.empty() || i.name.find('/') != std::string::npos || i.name == "." || i.name == "..") continue;
    if (std::any_of(out.begin(), out.end(), [&](const Adapter& a) { return a.friendlyName == i.name; })) continue;
    Adapter a;
    a.friendlyName = i.name;
    a.up = (i.flags & IFF_UP) != 0 && (i.flags & IFF_RUNNING) != 0;
    // Only the tun driver exposes tun_flags, so its presence marks a tun/tap
    // device (WireGuard and other point-to-point links share its link type).
    std::ifstream in(sysClassNet + "/" + i.name + "/tun_flags");
    std::string text;
    if (in && std::getline(in, text)) {
      a.tunTap = true;
      const unsigned long flags = std::strtoul(std::string(base::trimSpace(text)).c_str(), nullptr, 0);
      a.description = (flags & kTapFlag) != 0 ? "tap device" : "tun device";
    }
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace detail
}  // namespace monitor
