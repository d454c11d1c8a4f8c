/*
 * Turns allow list text into checked endpoints. ParseAllow strips comments and blank lines, then
 * hands each remaining line to parseAllowLine, which takes the protocol off the end, tries the
 * rest as an IP prefix and only then splits host from port. The first error ends the parse, and no
 * partial list is returned.
 */
#include "netlock/allow_list.h"

#include "base/text.h"

namespace netlock {

namespace {

// Cuts `s` at the first occurrence of `mark` and trims what is left.
std::string_view cutComment(std::string_view s, std::string_view mark) {
  std::size_t pos = s.find(mark);
  if (pos != std::string_view::npos) s = s.substr(0, pos);
  return base::trimSpace(s);
}

bool parsePortText(std::string_view text, std::uint16_t& port) {
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Keeps a long run of digits from wrapping the 32-bit value back into range: after 65536 the
    // next digit gives at least 655360, which is clamped again.
    if (value > 65535) value = 65536;  // saturate: the text is out of range anyway
  }
  if (value < 1 || value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

}  // namespace

base::Result<Endpoint> parseAllowLine(std::string_view line) {
  Proto proto;
  if (line.size() >= 4) {
    std::string suffix = base::asciiLower(line.substr(line.size() - 4));
    if (suffix == "/udp") {
      proto = ProtoUDP;
    } else if (suffix == "/tcp") {
      proto = ProtoTCP;
    } else if (suffix == "/esp") {
      proto = ProtoESP;
    }
    // Only a known suffix is cut, so the "/24" of a CIDR stays for the prefix parse.
    if (!proto.empty()) line = line.substr(0, line.size() - 4);
  }
  std::string_view rest = base::trimSpace(line);
  if (rest.empty()) return base::fail("missing host after protocol extraction");

  if (auto prefix = base::parseIPPrefix(rest)) return Endpoint{prefix->str(), 0, proto};

  std::string_view host;
  std::string_view portText;
  if (rest.front() == '[') {
    std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return base::fail("unmatched '[' in IPv6 address");
    host = rest.substr(1, close - 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return base::fail("invalid characters after IPv6 bracket: " + base::quote(after));
      portText = after.substr(1);
    }
  } else if (std::size_t colon = rest.find(':');
             colon != std::string_view::npos && rest.find(':', colon + 1) == std::string_view::npos) {
    // Exactly one colon marks a port. With more, as in "fe80::1", the whole text is the host, so
    // an IPv6 address needs brackets to carry a port.
    host = rest.substr(0, colon);
    portText = rest.substr(colon + 1);
  } else {
    host = rest;
  }
  if (host.empty()) return base::fail("empty host");

  std::uint16_t port = 0;
  // Port 0 means none was given: "host:" is accepted with it, while a written "host:0" is refused.
  if (!portText.empty() && !parsePortText(portText, port)) {
    return base::fail("invalid port " + base::quote(portText) + " (must be 1-65535)");
  }
  Endpoint e{std::string(host), port, proto};
  if (auto valid = validateEndpoint(e); !valid) return base::fail(valid.error());
  return e;
}

base::Result<std::vector<Endpoint>> ParseAllow(const std::vector<std::string>& lines) {
  std::vector<Endpoint> out;
  for (std::size_t i = 0; i < lines.size(); i++) {
    std::string_view rest = base::trimSpace(lines[i]);
    rest = cutComment(rest, "#");
    rest = cutComment(rest, "//");
    if (rest.empty()) continue;
    auto e = parseAllowLine(rest);
    if (!e) {
      return base::fail(base::Error::wrapping(
          "line " + std::to_string(i + 1) + " (" + base::quote(lines[i]) + "): " + e.error().message(), e.error()));
    }
    out.push_back(std::move(*e));
    // Checked after the push, so a list of exactly MaxEndpoints still passes.
    if (out.size() > MaxEndpoints) {
      return base::fail("exceeded maximum of " + std::to_string(MaxEndpoints) + " allowed endpoints");
    }
  }
  return out;
}

}  // namespace netlock
