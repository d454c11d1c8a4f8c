/*
 * Decides whether an endpoint is well formed and supplies the fixed tables of local and loopback
 * networks. validateEndpoint looks at host and protocol but not at the port, and changes nothing
 * in the endpoint. Each table is built on first use and returned by reference, so callers share
 * one copy.
 */
#include "netlock/endpoint.h"

#include "base/text.h"

namespace netlock {

namespace {

std::vector<base::IPPrefix> buildTable(std::initializer_list<std::string_view> texts) {
  std::vector<base::IPPrefix> out;
  out.reserve(texts.size());
  // The parse result is dereferenced unchecked, so each text in the tables must be a valid prefix.
  for (std::string_view t : texts) out.push_back(*base::parseIPPrefix(t));
  return out;
}

bool isHostnameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

const std::vector<base::IPPrefix>& LocalNetworksV4() {
  static const std::vector<base::IPPrefix> table = buildTable(
      {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16", "224.0.0.0/4", "255.255.255.255/32"});
  return table;
}

const std::vector<base::IPPrefix>& LocalNetworksV6() {
  static const std::vector<base::IPPrefix> table = buildTable({"fc00::/7", "fe80::/10", "ff00::/8"});
  return table;
}

const std::vector<base::IPPrefix>& LoopbackPrefixes() {
  static const std::vector<base::IPPrefix> table = buildTable({"127.0.0.0/8", "::1/128"});
  return table;
}

bool isValidHostname(std::string_view host) {
  if (host.empty() || host.size() > MaxHostnameLength) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = host.find('.', start);
    std::string_view label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Refuses leading, trailing and doubled dots: "a..b" yields "a", then an empty label, and
    // fails.
    if (label.empty() || label.size() > MaxLabelLength) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!isHostnameChar(c)) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

base::Result<void> validateEndpoint(const Endpoint& e) {
  // Trimmed for the checks alone; e.Host keeps any surrounding spaces.
  std::string_view host = base::trimSpace(e.Host);
  if (host.empty()) return base::fail("host cannot be empty");
  if (host.size() > MaxHostLength) return base::fail("host too long (max 255 chars)");
  if (!(e.Proto.empty() || e.Proto == ProtoUDP || e.Proto == ProtoTCP || e.Proto == ProtoESP)) {
    return base::fail("invalid protocol " + base::quote(e.Proto));
  }
  // CIDR and IPv6 texts pass only through the two parsers, since '/' and ':' are not hostname
  // characters.
  if (base::parseIPPrefix(host) || base::parseIPAddr(host) || isValidHostname(host)) return base::ok();
  return base::fail("invalid hostname " + base::quote(host));
}

}  // namespace netlock
