#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "netlock/endpoint.h"
#include "vpnconn/connection.h"

namespace vpnimport {

// Both profile parsers read at most this much; a longer file is refused.
inline constexpr std::size_t MaxProfileSize = 4 * 1024 * 1024;
// A line together with its line end must fit in this.
inline constexpr std::size_t MaxProfileLine = 1024 * 1024;

// What an OpenVPN profile yields.
struct OVPNImport {
  vpnconn::OpenVPNOptions options;
  vpnconn::Secrets secrets;          // inline ca, cert, key, tls-auth/tls-crypt blocks
  std::vector<std::string> dropped;  // everything left out, in file order
};

// Reads an OpenVPN .ovpn profile. Unsupported and unsafe directives never
// fail the parse: they are dropped and listed. External file references are
// never opened.
base::Result<OVPNImport> ParseOVPN(std::istream& in);
base::Result<OVPNImport> ParseOVPN(std::string_view text);

// The server endpoints of an installed profile; empty when it does not parse.
// The form of its inline key material is not checked: it is thrown away.
std::vector<netlock::Endpoint> EndpointsFromOVPN(std::istream& in);

// Helpers shared by the parsers.
// A decimal number from 1 to 65535, else "invalid port".
base::Result<std::uint16_t> parsePort(std::string_view text);
// udp/udp4/udp6 -> "udp"; tcp/tcp4/tcp6/tcp-client/tcp4-client/tcp6-client -> "tcp".
std::optional<std::string> normalizeOVPNProto(std::string_view text);
// "remote host [port [proto]]".
base::Result<netlock::Endpoint> parseOVPNRemote(const std::vector<std::string_view>& args,
                                                std::string_view currentProto);

}  // namespace vpnimport
