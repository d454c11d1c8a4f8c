#include "ras/nmcli.h"

#include "base/text.h"

namespace ras {

std::vector<std::string> splitEscaped(std::string_view text, char separator) {
  std::vector<std::string> fields(1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\' && i + 1 < text.size()) {
      fields.back() += text[++i];
    } else if (c == separator) {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

std::vector<std::string> splitTerseLine(std::string_view line) {
  return splitEscaped(line, ':');
}

std::string joinTerseFields(const std::vector<std::string>& fields, std::size_t first, std::size_t last) {
  std::string out;
  for (std::size_t i = first; i < last && i < fields.size(); ++i) {
    if (i > first) out += ':';
    out += fields[i];
  }
  return out;
}

std::string unescapeTerseField(std::string_view field) {
  const std::vector<std::string> parts = splitTerseLine(field);
  return joinTerseFields(parts, 0, parts.size());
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
    std::string name = joinTerseFields(fields, 0, fields.size() - 2);
    // A line feed inside a name would split it into two listing lines.
    if (name.find('\n') != std::string::npos) continue;
    out += name;
    out += '\n';
  }
  return out.empty() ? "No connections\n" : out;
}

}  // namespace ras
