#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace monitor {

// What kind of device an adapter is (Linux; Windows adapters are Other).
enum class DeviceKind : std::uint8_t {
  Other,
  Tun,             // a tun device in layer-3 mode
  Tap,             // a tun device in layer-2 mode
  OpenVPNOffload,  // an OpenVPN data-channel-offload device (ovpn, ovpn-dco)
};

// One network adapter as the tunnel checks see it.
struct Adapter {
  std::string friendlyName;  // Windows friendly name; the interface name on Linux
  std::string description;   // Windows description; the device kind in words on Linux
  bool up = false;           // operationally up (Linux: IFF_UP and IFF_RUNNING)
  DeviceKind kind = DeviceKind::Other;

  bool operator==(const Adapter&) const = default;
};

// Lists the machine's network adapters.
class AdapterList {
 public:
  virtual ~AdapterList() = default;
  virtual base::Result<std::vector<Adapter>> List() = 0;
};

// GetAdaptersAddresses on Windows, getifaddrs and /sys/class/net on Linux.
std::shared_ptr<AdapterList> NewPlatformAdapterList();

// Windows: the friendly name begins with "openvpn", or the description
// contains "openvpn" or "tap-windows" (all ignoring case).
bool isOpenVPNAdapter(std::string_view friendlyName, std::string_view description);

// Windows: true when some adapter that is up is an OpenVPN adapter.
base::Result<bool> openVPNAdapterUp(AdapterList& adapters);

// Linux: whether the device can carry the tunnel of a profile whose "dev"
// directive is `dev`. An exact name ("tun3", "vpn0") means that tun, tap or
// offload device; "tun" and "tap" mean a device OpenVPN creates itself
// (the kernel names it tunN or tapN; offload devices are always layer 3);
// an empty `dev` (the profile could not be read) accepts either. Tun and
// tap devices of other names belong to other programs: other VPN products,
// virtual machines, tunnels of other kinds.
bool isOpenVPNDevice(const Adapter& a, std::string_view dev);

// Linux: true when some device that is up can carry the profile's tunnel.
base::Result<bool> openVPNDeviceUp(AdapterList& adapters, std::string_view dev);
// Linux: the first such device; none when no device that is up can.
base::Result<std::optional<std::string>> openVPNDeviceFor(AdapterList& adapters, std::string_view dev);

namespace detail {

// GetAdaptersAddresses starts with 16 KiB and is called at most 4 times.
inline constexpr std::uint32_t kInitialAdapterBuffer = 16384;
inline constexpr int kMaxAdapterCalls = 4;

// One GetAdaptersAddresses(family, flags, nullptr, buffer, size) call;
// returns the Win32 error code and sets *size when it overflows.
using GetAdaptersCall =
    std::function<std::uint32_t(std::uint32_t family, std::uint32_t flags, void* buffer, std::uint32_t* size)>;

// The adapter listing over any GetAdaptersAddresses (Windows only).
base::Result<std::vector<Adapter>> listAdapters(const GetAdaptersCall& call);

// Linux: what getifaddrs reported for one interface.
struct LinuxInterface {
  std::string name;
  unsigned flags = 0;  // IFF_* bits
};

// Linux: the driver of an interface as ethtool reports it ("tun",
// "ovpn-dco", "virtio_net"), empty when it cannot be asked.
using DriverProbe = std::function<std::string(const std::string& interfaceName)>;
// The real probe (SIOCETHTOOL, which needs no privileges).
std::string ethtoolDriver(const std::string& interfaceName);

// Linux: turns interfaces into adapters. <sysClassNet>/<name>/tun_flags
// marks a tun or tap device, DEVTYPE=ovpn in its uevent file an OpenVPN
// offload device; the out-of-tree ovpn-dco driver shows neither and is known
// by its driver name. Each interface is listed once.
std::vector<Adapter> linuxAdapters(const std::vector<LinuxInterface>& ifaces, const std::string& sysClassNet,
                                   const DriverProbe& driverOf);

}  // namespace detail
}  // namespace monitor
