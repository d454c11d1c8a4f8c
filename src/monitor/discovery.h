#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "monitor/driver.h"
#include "monitor/system_view.h"
#include "vpnconn/connection.h"

namespace monitor {

// One VPN profile found on the machine.
struct ProfileEntry {
  std::string Name;    // RAS entry, WireGuard tunnel or OpenVPN profile name
  monitor::Kind Kind;  // "ras", "wireguard" or "openvpn"
  vpnconn::Type Type;  // "l2tp", "sstp", "wireguard", "openvpn", or empty

  // "OpenVPN: NAME", "WireGuard: NAME", or the bare name of a RAS entry:
  // the text ParseProfile reads back.
  std::string Display() const;

  bool operator==(const ProfileEntry&) const = default;
};

// For test failure messages: {Name, Kind, Type}.
std::ostream& operator<<(std::ostream& os, const ProfileEntry& e);

// The machine's VPN profiles without duplicates, sorted by display text.
// Never fails: whatever cannot be read only shortens the list.
std::vector<ProfileEntry> ListProfileEntries();
// The display texts of ListProfileEntries, in its order.
std::vector<std::string> ListProfiles();

// The same over a given view of the OS.
std::vector<ProfileEntry> listProfileEntries(const base::Context& ctx, const SystemView& view);

// RAS profiles, then WireGuard tunnel services, then OpenVPN profile files,
// each in the OS's order.
std::vector<ProfileEntry> collectProfiles(const base::Context& ctx, const SystemView& view);

// Drops unnamed entries and later entries whose lower-cased display text
// was seen, then sorts by lower-cased display text, byte-wise.
std::vector<ProfileEntry> dedupeAndSortProfiles(std::vector<ProfileEntry> entries);

}  // namespace monitor
