/*
 * Reads RAS phonebook text into entries and works out which server endpoints an entry may use.
 * Paths from phonebookPaths go to phonebookEntries, which runs parsePBK on each file that opens
 * and keeps the entries in file order. An entry's PhoneNumber and VpnStrategy then go to
 * rasEndpoints, which separates host and port with splitServerPort and gathers the endpoints of
 * the protocols behind that strategy. No state is kept between calls.
 */
#include "ras/phonebook_reader.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

#include "base/fs.h"
#include "base/known_folders.h"
#include "base/text.h"

namespace ras {
namespace {

// The whole text must be a number: "6" gives 6, while "6x" and an empty text fail and leave `out`
// untouched. The plus sign is skipped by hand because std::from_chars accepts a minus but not a
// plus.
bool parseStrategy(std::string_view text, int& out) {
  int v = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // Decimal, with an optional sign.
  if (first != last && *first == '+') ++first;
  const auto [ptr, ec] = std::from_chars(first, last, v);
  if (ec != std::errc() || ptr != last || first == last) return false;
  out = v;
  return true;
}

// Appends in order and skips endpoints already present, so one shared by two protocols of a
// strategy keeps its first position.
void addAll(std::vector<netlock::Endpoint>& out, const std::vector<netlock::Endpoint>& add) {
  for (const auto& e : add) {
    if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(e);
  }
}

}  // namespace

std::vector<PbkEntry> parsePBK(std::istream& in) {
  std::vector<PbkEntry> entries;
  std::streambuf* sb = in.rdbuf();
  if (sb == nullptr) return entries;
  std::string raw;
  for (bool eof = false; !eof;) {
    raw.clear();
    for (;;) {
      // Reading byte by byte from the buffer lets the length limit act before an overlong line is
      // stored in memory.
      const int c = sb->sbumpc();
      if (c == std::char_traits<char>::eof()) {
        eof = true;
        break;
      }
      if (c == '\n') break;
      // A line (with its line feed) that does not fit ends the scan.
      if (raw.size() + 1 >= kMaxPbkLine) return entries;
      // With a limit of 65536, a line may hold 65535 bytes before its line feed. One byte more
      // returns at once, and the overlong line itself is dropped.
      raw.push_back(static_cast<char>(c));
    }
    // A last line without a line feed is still parsed; the loop stops here just when nothing
    // follows the final line feed.
    if (eof && raw.empty()) break;
    const std::string_view line = base::trimSpace(raw);
    // "[]" is too short for a header and, having no "=", is skipped below. "[ ]" does start an
    // entry, with an empty name.
    if (line.size() >= 3 && line.front() == '[' && line.back() == ']') {
      entries.push_back({std::string(base::trimSpace(line.substr(1, line.size() - 2))), {}, 0});
      continue;
    }
    const std::size_t eq = line.find('=');
    // Settings before the first header have no entry to belong to.
    if (entries.empty() || eq == std::string_view::npos) continue;
    // The cut is at the first "=", so a value may contain more of them.
    const std::string_view key = base::trimSpace(line.substr(0, eq));
    const std::string_view value = base::trimSpace(line.substr(eq + 1));
    PbkEntry& e = entries.back();
    if (key == "PhoneNumber") {
      if (e.PhoneNumber.empty()) e.PhoneNumber = std::string(value);
    } else if (key == "VpnStrategy") {
      int v = 0;
      // An unreadable later value resets the strategy to 0 instead of keeping the earlier one;
      // rasEndpoints treats 0 like an unknown strategy.
      e.VpnStrategy = parseStrategy(value, v) ? v : 0;
    }
  }
  return entries;
}

std::vector<PbkEntry> parsePBK(std::string_view text) {
  std::istringstream in{std::string(text)};
  return parsePBK(in);
}

std::vector<std::string> phonebookPaths() {
  std::vector<std::string> paths;
  for (const char* var : {"AppData", "ProgramData"}) {
    const std::string dir = base::getEnv(var);
    if (dir.empty()) continue;
    paths.push_back(base::joinPath({dir, "Microsoft", "Network", "Connections", "Pbk", "rasphone.pbk"}));
  }
  return paths;
}

std::vector<PbkEntry> phonebookEntries(const std::vector<std::string>& paths) {
  std::vector<PbkEntry> all;
  for (const auto& p : paths) {
    // Binary mode hands parsePBK the bytes as stored, without the newline and end-of-file
    // translation of Windows text mode.
    std::ifstream in(base::pathFromUTF8(p), std::ios::binary);
    if (!in) continue;
    auto entries = parsePBK(in);
    all.insert(all.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
  }
  return all;
}

// "host:8443" gives ("host", 8443). A bare IPv6 address has several colons, so it comes back whole
// with port 0 instead of losing its last group.
std::pair<std::string, std::uint16_t> splitServerPort(std::string_view text) {
  const std::string whole(text);
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return {whole, 0};
    if (close + 1 == text.size()) return {std::string(text.substr(1, close - 1)), 0};
    if (text[close + 1] != ':') return {whole, 0};
    host = text.substr(1, close - 1);
    // Skips "]:". When nothing follows the colon, the port is empty and the check at the end
    // rejects it.
    port = text.substr(close + 2);
    if (host.find('[') != std::string_view::npos || port.find_first_of("[]") != std::string_view::npos) {
      return {whole, 0};
    }
  } else {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) return {whole, 0};
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find_first_of("[]") != std::string_view::npos) return {whole, 0};
  }
  unsigned v = 0;
  const auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  // Parsing into an unsigned value rejects signs, and the pointer check rejects trailing text, so
  // "+443" and "443x" both return the whole text. 70000 parses but fails the range check.
  if (port.empty() || ec != std::errc() || ptr != port.data() + port.size() || v < 1 || v > 65535) return {whole, 0};
  return {std::string(host), static_cast<std::uint16_t>(v)};
}

std::vector<netlock::Endpoint> rasEndpoints(std::string_view phoneNumber, int strategy) {
  const auto [host, port] = splitServerPort(phoneNumber);
  // A text such as ":443" splits into an empty host and a valid port, which names no server.
  if (host.empty()) return {};
  const std::string udp(netlock::ProtoUDP);
  // The parsed port reaches just the SSTP endpoints; IKE and PPTP use their fixed ports. ESP is an
  // IP protocol without ports, hence the 0.
  const std::vector<netlock::Endpoint> ike = {
      {host, 500, udp}, {host, 4500, udp}, {host, 0, std::string(netlock::ProtoESP)}};
  const std::vector<netlock::Endpoint> pptp = {{host, 1723, std::string(netlock::ProtoTCP)}};
  const auto l2tp = vpnconn::ServerEndpoints(vpnconn::TypeL2TP, host, 0, "");
  const auto sstp = vpnconn::ServerEndpoints(vpnconn::TypeSSTP, host, port, "");
  std::vector<netlock::Endpoint> out;
  switch (strategy) {
    case 1:
      addAll(out, pptp);
      break;
    case 2:
      addAll(out, pptp);
      addAll(out, l2tp);
      break;
    case 3:
      addAll(out, l2tp);
      break;
    case 4:
      addAll(out, l2tp);
      addAll(out, pptp);
      break;
    case 5:
      addAll(out, sstp);
      break;
    case 6:
      addAll(out, sstp);
      addAll(out, pptp);
      break;
    case 7:
      addAll(out, ike);
      break;
    // Strategy 0 and unknown numbers do not tell which protocol will be dialled, so the endpoints
    // of all four groups are returned.
    default:
      addAll(out, ike);
      addAll(out, l2tp);
      addAll(out, sstp);
      addAll(out, pptp);
      break;
  }
  return out;
}

// Strategies 4 and 6 also yield PPTP endpoints in rasEndpoints but report the type added first
// there. Strategies 1, 2 and 7 have endpoints yet no type here.
vpnconn::Type typeForStrategy(int strategy) {
  if (strategy == 3 || strategy == 4) return std::string(vpnconn::TypeL2TP);
  if (strategy == 5 || strategy == 6) return std::string(vpnconn::TypeSSTP);
  return {};
}

}  // namespace ras
