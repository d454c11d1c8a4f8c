#include "ras/nmcli.h"

#include "base/text.h"

namespace ras {

std::vector<std::string> splitTerseLine(std::string_view line) {
  std::vector<std::string> fields(1);
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\\' && i + 1 < line.size()) {
      fields.back() += line[++i];
    } else if (c == ':') {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

std::string activeVPNListing(std::string_view nmcliOutput) {
  std::string out;
  for (const auto& raw : base::split(nmcliOutput, "\n")) {
    std::string_view line = raw;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    const auto fields = splitTerseLine(line);
    if (fields.size() < 3) continue;
    const std::string& type = fields[fields.size() - 2];
    const std::string& state = fields[fields.size() - 1];
    if (type != "vpn" && type != "wireguard") continue;
    // A connection that is still dialling or already hanging up carries no
    // traffic yet or any more.
    if (state != "activated") continue;
    // A name with separators was escaped; everything before the type field
    // belongs to the name.
    std::string name = fields[0];
    for (std::size_t i = 1; i + 2 < fields.size(); ++i) name += ":" + fields[i];
    // A line feed inside a name would split it into two listing lines.
    if (name.find('\n') != std::string::npos) continue;
    out += name;
    out += '\n';
  }
  return out.empty() ? "No connections\n" : out;
}

}  // namespace ras
