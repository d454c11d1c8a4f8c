#pragma once

#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "netlock/endpoint.h"
#include "vpnconn/connection.h"

namespace ras {

// One entry of a RAS phonebook file.
struct PbkEntry {
  std::string Name;
  std::string PhoneNumber;  // the server host, optionally host:port
  int VpnStrategy = 0;      // the Windows RAS VPN strategy number

  bool operator==(const PbkEntry&) const = default;
};

// Lines longer than this end the scan; what was read before is kept.
inline constexpr std::size_t kMaxPbkLine = 64 * 1024;

// Reads the entries of a phonebook: "[Name]" starts an entry; the first
// non-empty PhoneNumber and the last VpnStrategy of each entry count.
std::vector<PbkEntry> parsePBK(std::istream& in);
std::vector<PbkEntry> parsePBK(std::string_view text);

// The user's phonebook (under AppData), then the all-users one (under
// ProgramData), each only when its variable is set.
std::vector<std::string> phonebookPaths();

// The entries of every readable phonebook in order; unreadable files are
// skipped.
std::vector<PbkEntry> phonebookEntries(const std::vector<std::string>& paths);

// The server endpoints of a RAS entry by its phone number and strategy,
// without duplicates.
std::vector<netlock::Endpoint> rasEndpoints(std::string_view phoneNumber, int strategy);

// The connection type a strategy stands for: 3, 4 -> "l2tp"; 5, 6 ->
// "sstp"; anything else empty.
vpnconn::Type typeForStrategy(int strategy);

// "host:port" (one colon, no brackets) or "[v6]:port" with a decimal port
// from 1 to 65535 give (host, port); anything else gives (whole text, 0),
// except that a bracketed address without a port loses its brackets.
std::pair<std::string, std::uint16_t> splitServerPort(std::string_view text);

}  // namespace ras
