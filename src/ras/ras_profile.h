#pragma once

#include <string>

#include "vpnconn/connection.h"

namespace ras {

// A VPN profile the OS itself dials: a RAS phonebook entry on Windows, a
// NetworkManager VPN or WireGuard profile on Linux.
struct RasProfile {
  std::string Name;
  vpnconn::Type Type;  // "l2tp", "sstp" or empty

  bool operator==(const RasProfile&) const = default;
};

}  // namespace ras
