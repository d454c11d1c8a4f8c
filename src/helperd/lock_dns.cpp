#include "helperd/lock_dns.h"

#include <algorithm>

#include "base/text.h"

namespace helperd {

namespace {

bool loopback(const base::IPAddr& a) {
  if (a.is4) return a.bytes[0] == 127;
  const base::IPAddr plain = a.withoutZone();
  if (plain.is4In6()) return plain.unmap().bytes[0] == 127;
  return std::all_of(plain.bytes.begin(), plain.bytes.begin() + 15, [](std::uint8_t b) { return b == 0; }) &&
         plain.bytes[15] == 1;
}

}  // namespace

std::vector<base::IPAddr> ParseResolvConf(std::string_view text) {
  std::vector<base::IPAddr> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (const auto c = line.find_first_of("#;"); c != std::string_view::npos) line = line.substr(0, c);
    line = base::trimSpace(line);
    if (!line.starts_with("nameserver")) continue;
    std::string_view rest = line.substr(10);
    if (rest.empty() || (rest.front() != ' ' && rest.front() != '\t')) continue;
    auto addr = base::parseIPAddr(base::trimSpace(rest));
    if (!addr) continue;
    if (addr->is4In6()) addr = addr->unmap();
    if (std::find(out.begin(), out.end(), *addr) == out.end()) out.push_back(*addr);
  }
  return out;
}

std::vector<base::IPAddr> ResolversFromFiles(const std::function<std::optional<std::string>(std::string_view)>& read) {
  auto from = [&](std::string_view file) {
    auto text = read(file);
    return text ? ParseResolvConf(*text) : std::vector<base::IPAddr>{};
  };
  std::vector<base::IPAddr> all = from("/etc/resolv.conf");
  const bool onlyLocal = std::all_of(all.begin(), all.end(), loopback);
  if (onlyLocal) all = from("/run/systemd/resolve/resolv.conf");
  std::erase_if(all, loopback);
  return all;
}

}  // namespace helperd
