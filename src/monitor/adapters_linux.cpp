/*
 * Lists the network interfaces of a Linux machine and classifies them as tun, tap, OpenVPN offload
 * or other. List takes names and flags from getifaddrs, and linuxAdapters reduces them to one
 * adapter per name, looking in sysfs first and asking for the driver name last. The sysfs folder
 * and the driver probe are parameters, so the classification also runs against another folder and
 * callback.
 */
#include <ifaddrs.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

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
      // The name is copied into a std::string, so it outlives freeifaddrs below.
      ifaces.push_back({i->ifa_name, i->ifa_flags});
    }
    freeifaddrs(head);
    return detail::linuxAdapters(ifaces, "/sys/class/net", detail::ethtoolDriver);
  }
};

// The value of KEY=value in a sysfs uevent file, empty when absent.
std::string ueventValue(const std::string& path, std::string_view key) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // The "=" must directly follow the key, so a longer key with the same beginning does not
    // match. The size test keeps that index inside the line.
    if (line.size() > key.size() && base::startsWith(line, key) && line[key.size()] == '=') {
      return line.substr(key.size() + 1);
    }
  }
  return {};
}

}  // namespace

std::shared_ptr<AdapterList> NewPlatformAdapterList() {
  static const auto list = std::make_shared<LinuxAdapterList>();
  return list;
}

namespace detail {

std::string ethtoolDriver(const std::string& name) {
  // IFNAMSIZ includes the terminating zero, so a name of that length is refused; the zeroed ifreq
  // then supplies the terminator after the memcpy.
  if (name.empty() || name.size() >= IFNAMSIZ) return {};
  // The socket is only a handle for the ioctl; nothing is sent on it.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  ethtool_drvinfo info{};
  info.cmd = ETHTOOL_GDRVINFO;
  ifreq req{};
  std::memcpy(req.ifr_name, name.data(), name.size());
  req.ifr_data = reinterpret_cast<char*>(&info);
  const int rc = ::ioctl(fd, SIOCETHTOOL, &req);
  ::close(fd);
  if (rc != 0) return {};
  // strnlen bounds the read to the array, should the driver name fill it without a terminator.
  return std::string(info.driver, ::strnlen(info.driver, sizeof info.driver));
}

std::vector<Adapter> linuxAdapters(const std::vector<LinuxInterface>& ifaces, const std::string& sysClassNet,
                                   const DriverProbe& driverOf) {
  constexpr unsigned kTapFlag = 0x0002;  // IFF_TAP in tun_flags
  std::vector<Adapter> out;
  for (const LinuxInterface& i : ifaces) {
    // getifaddrs reports an interface once per address family.
    if (i.name.empty() || i.name.find('/') != std::string::npos || i.name == "." || i.name == "..") continue;
    // The first entry for a name supplies its flags; later ones are dropped.
    if (std::any_of(out.begin(), out.end(), [&](const Adapter& a) { return a.friendlyName == i.name; })) continue;
    Adapter a;
    a.friendlyName = i.name;
    a.up = (i.flags & IFF_UP) != 0 && (i.flags & IFF_RUNNING) != 0;
    // The name becomes a path component here, hence the skipping of slashes, "." and ".." above.
    const std::string dir = sysClassNet + "/" + i.name;
    // Only the tun driver exposes tun_flags, so its presence marks a tun or
    // tap device (WireGuard and other point-to-point links share its link
    // type).
    std::ifstream in(dir + "/tun_flags");
    std::string text;
    if (in && std::getline(in, text)) {
      // Base 0 lets strtoul accept the 0x prefix: "0x1002" has the tap bit set and gives Tap,
      // "0x1001" gives Tun.
      const unsigned long flags = std::strtoul(std::string(base::trimSpace(text)).c_str(), nullptr, 0);
      a.kind = (flags & kTapFlag) != 0 ? DeviceKind::Tap : DeviceKind::Tun;
    } else if (ueventValue(dir + "/uevent", "DEVTYPE") == "ovpn") {
      a.kind = DeviceKind::OpenVPNOffload;  // the kernel's own ovpn driver
    } else if (driverOf) {
      // Reached only when sysfs did not settle the kind; an empty answer leaves it Other.
      const std::string driver = driverOf(i.name);
      if (driver == "ovpn-dco" || driver == "ovpn") a.kind = DeviceKind::OpenVPNOffload;
    }
    switch (a.kind) {
      case DeviceKind::Tun:
        a.description = "tun device";
        break;
      case DeviceKind::Tap:
        a.description = "tap device";
        break;
      case DeviceKind::OpenVPNOffload:
        a.description = "OpenVPN offload device";
        break;
      case DeviceKind::Other:
        break;
    }
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace detail
}  // namespace monitor
