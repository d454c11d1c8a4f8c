// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>
// clang-format on

#include <cstring>

#include "base/win.h"
#include "base/winsock.h"
#include "vpnrules/tunnel_probe.h"

namespace vpnrules {
namespace {

using base::win::wsaError;

// The adapter of this alias; none when there is no such adapter.
base::Result<std::optional<NET_LUID>> luidOf(const std::string& alias) {
  NET_LUID luid{};
  const DWORD rc = ConvertInterfaceAliasToLuid(base::win::wide(alias).c_str(), &luid);
  if (rc == NO_ERROR) return std::optional<NET_LUID>{luid};
  if (rc == ERROR_INVALID_PARAMETER || rc == ERROR_FILE_NOT_FOUND || rc == ERROR_NOT_FOUND) {
    return std::optional<NET_LUID>{};
  }
  return base::fail("adapter " + alias + ": " + base::win::errorText(rc));
}

std::optional<base::IPAddr> addrOf(const SOCKADDR_INET& a) {
  if (a.si_family == AF_INET) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(&a.Ipv4.sin_addr);
    return base::IPAddr::v4(b[0], b[1], b[2], b[3]);
  }
  if (a.si_family == AF_INET6) {
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), &a.Ipv6.sin6_addr, 16);
    return base::IPAddr::v6(b);
  }
  return std::nullopt;
}

}  // namespace

base::Result<std::optional<InterfaceCounters>> readInterfaceCounters(const std::string& alias) {
  auto luid = luidOf(alias);
  if (!luid) return base::fail(luid.error());
  if (!*luid) return std::optional<InterfaceCounters>{};
  MIB_IF_ROW2 row{};
  row.InterfaceLuid = **luid;
  if (const DWORD rc = GetIfEntry2(&row); rc != NO_ERROR) {
    if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_NOT_FOUND) return std::optional<InterfaceCounters>{};
    return base::fail("adapter " + alias + " counters: " + base::win::errorText(rc));
  }
  InterfaceCounters c;
  c.rxPackets = row.InUcastPkts + row.InNUcastPkts;
  c.rxErrors = row.InErrors + row.InUnknownProtos;
  c.txPackets = row.OutUcastPkts + row.OutNUcastPkts;
  return std::optional<InterfaceCounters>{c};
}

base::Result<InterfaceRouting> readInterfaceRouting(const std::string& alias) {
  auto luid = luidOf(alias);
  if (!luid) return base::fail(luid.error());
  if (!*luid) return base::fail("no adapter " + alias);
  InterfaceRouting out;
  PMIB_UNICASTIPADDRESS_TABLE addrs = nullptr;
  if (const DWORD rc = GetUnicastIpAddressTable(AF_UNSPEC, &addrs); rc != NO_ERROR) {
    return base::fail("addresses of " + alias + ": " + base::win::errorText(rc));
  }
  for (ULONG i = 0; i < addrs->NumEntries; ++i) {
    const auto& row = addrs->Table[i];
    if (row.InterfaceLuid.Value != (*luid)->Value) continue;
    if (auto a = addrOf(row.Address)) out.addresses.push_back({*a, row.OnLinkPrefixLength});
  }
  FreeMibTable(addrs);
  PMIB_IPFORWARD_TABLE2 routes = nullptr;
  if (const DWORD rc = GetIpForwardTable2(AF_UNSPEC, &routes); rc != NO_ERROR) {
    return base::fail("routes of " + alias + ": " + base::win::errorText(rc));
  }
  for (ULONG i = 0; i < routes->NumEntries; ++i) {
    const auto& row = routes->Table[i];
    if (row.InterfaceLuid.Value != (*luid)->Value) continue;
    if (auto a = addrOf(row.DestinationPrefix.Prefix)) {
      out.routed.push_back({*a, row.DestinationPrefix.PrefixLength});
    }
  }
  FreeMibTable(routes);
  return out;
}

base::Result<void> sendTunnelProbe(const std::string& alias, const base::IPAddr& target) {
  if (!base::win::startWinsock()) return base::fail("probe through " + alias + ": Winsock is unavailable");
  auto luid = luidOf(alias);
  if (!luid) return base::fail(luid.error());
  if (!*luid) return base::fail("no adapter " + alias);
  NET_IFINDEX index = 0;
  if (const DWORD rc = ConvertInterfaceLuidToIndex(&**luid, &index); rc != NO_ERROR) {
    return base::fail("adapter " + alias + ": " + base::win::errorText(rc));
  }
  const base::IPAddr to = target.unmap();
  base::win::Socket sock(socket(to.is4 ? AF_INET : AF_INET6, SOCK_DGRAM, IPPROTO_UDP));
  if (sock.s == INVALID_SOCKET) return base::fail(wsaError("open probe socket"));
  const DWORD hops = 1;
  // The probe leaves through the tunnel's adapter whatever the routes say,
  // and goes no further than the server.
  if (to.is4) {
    const DWORD ifIndex = htonl(index);
    if (setsockopt(sock.s, IPPROTO_IP, IP_TTL, reinterpret_cast<const char*>(&hops), sizeof hops) != 0 ||
        setsockopt(sock.s, IPPROTO_IP, IP_UNICAST_IF, reinterpret_cast<const char*>(&ifIndex), sizeof ifIndex) != 0) {
      return base::fail(wsaError("set up probe"));
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(33434);
    std::memcpy(&a.sin_addr, to.bytes.data(), 4);
    if (sendto(sock.s, "", 1, 0, reinterpret_cast<const sockaddr*>(&a), sizeof a) < 0) {
      return base::fail(wsaError("send probe through " + alias));
    }
    return base::ok();
  }
  const DWORD ifIndex = index;
  if (setsockopt(sock.s, IPPROTO_IPV6, IPV6_UNICAST_HOPS, reinterpret_cast<const char*>(&hops), sizeof hops) != 0 ||
      setsockopt(sock.s, IPPROTO_IPV6, IPV6_UNICAST_IF, reinterpret_cast<const char*>(&ifIndex), sizeof ifIndex) != 0) {
    return base::fail(wsaError("set up probe"));
  }
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(33434);
  std::memcpy(&a.sin6_addr, to.bytes.data(), 16);
  if (sendto(sock.s, "", 1, 0, reinterpret_cast<const sockaddr*>(&a), sizeof a) < 0) {
    return base::fail(wsaError("send probe through " + alias));
  }
  return base::ok();
}

}  // namespace vpnrules
