#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace monitor {

// One network adapter as the OpenVPN check sees it.
struct Adapter {
  std::string friendlyName;  // Windows friendly name; the interface name on Linux
  std::string description;   // Windows description; "tun device"/"tap device" on Linux
  bool up = false;           // operationally up (Linux: IFF_UP and IFF_RUNNING)
  bool tunTap = false;       // a kernel tun/tap device (Linux)

  bool operator==(const Adapter&) const = default;
};

// Lists the machine's network adapters.
class AdapterList {
 public:
  virtual ~AdapterList() = default;
  virtual base::Result<std::vector<Adapter>> List() = 0;
};

// GetAdaptersAddresses on Windows, getifaddrs and /sys/class/net on Linux.
std::shared_ptr<AdapterList> systemAdapterList();

// The friendly name begins with "openvpn", or the description contains
// "openvpn" or "tap-windows" (all ignoring case).
bool isOpenVPNAdapter(std::string_view friendlyName, std::string_view description);

// True when some adapter that is up is an OpenVPN adapter (or, on Linux, a
// tun/tap device, which is what OpenVPN runs on there).
base::Result<bool> openVPNAdapterUp(AdapterList& adapters);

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

// Linux: turns interfaces into adapters, reading
// <sysClassNet>/<name>/tun_flags to spot tun/tap devices. Each interface
// is listed once.
std::vector<Adapter> linuxAdapters(const std::vector<LinuxInterface>& ifaces, const std::string& sysClassNet);

}  // namespace detail
}  // namespace monitor
