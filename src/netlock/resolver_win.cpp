/*
 * Asks the Windows resolver for a host's addresses and copies them out as raw bytes in network
 * order. The call blocks until Windows answers, and a lookup that yields no IPv4 or IPv6 address
 * counts as a failure.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include "base/text.h"
#include "base/win.h"
#include "base/winsock.h"
#include "netlock/resolver_os.h"

namespace netlock {

base::Result<std::vector<IPBytes>> osLookup(const std::string& host, LookupFamily family) {
  if (!base::win::startWinsock()) return base::fail("lookup " + host + ": Winsock is unavailable");
  addrinfoW hints{};
  hints.ai_family = family == LookupFamily::V4 ? AF_INET : family == LookupFamily::V6 ? AF_INET6 : AF_UNSPEC;
  // Without a socket type, Windows may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  const std::wstring wide = base::win::wide(host);
  addrinfoW* res = nullptr;
  int rc = GetAddrInfoW(wide.c_str(), nullptr, &hints, &res);
  if (rc != 0) return base::fail("lookup " + host + ": error " + std::to_string(rc));
  std::vector<IPBytes> out;
  for (addrinfoW* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      const auto* p = reinterpret_cast<const std::uint8_t*>(&sin->sin_addr);
      out.emplace_back(p, p + 4);
    } else if (ai->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      const auto* p = reinterpret_cast<const std::uint8_t*>(&sin6->sin6_addr);
      out.emplace_back(p, p + 16);
    }
  }
  // The copies in out own their bytes, so the list can go now; the error return above comes before
  // there is a list to free.
  FreeAddrInfoW(res);
  if (out.empty()) return base::fail("lookup " + host + ": no such host");
  return out;
}

}  // namespace netlock
