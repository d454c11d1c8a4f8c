// windows.h first: the other Win32 headers depend on it.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
// clang-format on

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "helperd/platform.h"

namespace helperd {

namespace {

std::optional<base::IPAddr> fromSockaddr(const SOCKADDR* sa) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    const auto* b = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
    return base::IPAddr::v4(b[0], b[1], b[2], b[3]);
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in = reinterpret_cast<const sockaddr_in6*>(sa);
    std::array<std::uint8_t, 16> raw{};
    std::memcpy(raw.data(), &in->sin6_addr, 16);
    base::IPAddr a = base::IPAddr::v6(raw);
    return a.is4In6() ? a.unmap() : a;
  }
  return std::nullopt;
}

bool loopback(const base::IPAddr& a) {
  if (a.is4) return a.bytes[0] == 127;
  return std::all_of(a.bytes.begin(), a.bytes.begin() + 15, [](std::uint8_t b) { return b == 0; }) && a.bytes[15] == 1;
}

}  // namespace

// The DNS servers of every adapter that is up, as Windows itself uses
// them.
std::vector<base::IPAddr> SystemResolvers() {
  std::vector<base::IPAddr> out;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.resize(size);
    rc = GetAdaptersAddresses(
        AF_UNSPEC,
        GAA_FLAG_SKIP_UNICAST | GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_FRIENDLY_NAME, nullptr,
        reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
    if (a->OperStatus != IfOperStatusUp) continue;
    for (auto* d = a->FirstDnsServerAddress; d != nullptr; d = d->Next) {
      auto addr = fromSockaddr(d->Address.lpSockaddr);
      if (!addr || loopback(*addr)) continue;
      if (std::find(out.begin(), out.end(), *addr) == out.end()) out.push_back(*addr);
    }
  }
  return out;
}

// The service looks again every two seconds instead.
base::Result<void> WatchNetwork(const base::Context&, const std::function<void()>&) {
  return base::fail("network changes are not watched on Windows");
}

}  // namespace helperd
