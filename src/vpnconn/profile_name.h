#pragma once

#include <string>
#include <string_view>

#include "vpnconn/connection.h"

namespace vpnconn {

// How a watched profile is written in settings, lists and on the console:
// "OpenVPN: NAME" and "WireGuard: NAME" (prefix in any letter case, blanks
// around the name ignored) name an OpenVPN profile or a WireGuard tunnel;
// any other text, including a prefix with nothing after it, is the name of
// a RAS entry.
struct ProfileName {
  Type type;  // TypeOpenVPN, TypeWireGuard, or empty for a RAS entry
  std::string name;

  bool operator==(const ProfileName&) const = default;
};

ProfileName ParseProfileName(std::string_view text);

// The display text ParseProfileName reads back.
std::string ProfileDisplay(std::string_view type, std::string_view name);

// Whether `c` is the connection a configured entry text names: its name
// equals the whole text, or the text is the display form of an OpenVPN or
// WireGuard connection of that name. Names compare under simple case folding.
bool ConnectionNamedBy(const Connection& c, std::string_view entry);

}  // namespace vpnconn
