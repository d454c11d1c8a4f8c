/*
 * Checks which nameserver addresses are taken from resolv.conf text, and whose servers are used
 * when /etc/resolv.conf names a loopback cache. Both tests compare printed addresses in order, so
 * a changed order fails as well as a wrong address. The second test answers file reads from a map,
 * so the machine's own resolver set-up has no part in the result.
 */
#include "helperd/lock_dns.h"

#include <gtest/gtest.h>

#include <map>

namespace helperd {
namespace {

std::vector<std::string> texts(const std::vector<base::IPAddr>& v) {
  std::vector<std::string> out;
  for (const auto& a : v) out.push_back(a.str());
  return out;
}

TEST(ParseResolvConf, NameserverLinesOnly) {
  const char* text =
      "# generated\n"
      "search example.test\n"
      "nameserver 198.51.100.53   # primary\n"
      "nameserver\t2001:db8::53\n"
      "nameserver 198.51.100.53\n"
      "nameserver ::ffff:192.0.2.53\n"
      "nameserver fe80::1%eth0\n"
      "nameserver not-an-address\n"
      "nameservers 203.0.113.1\n"
      ";nameserver 203.0.113.2\n"
      "options edns0";
  EXPECT_EQ(texts(ParseResolvConf(text)),
            (std::vector<std::string>{"198.51.100.53", "2001:db8::53", "192.0.2.53", "fe80::1%eth0"}));
}

// The local stub of systemd-resolved (or any loopback cache) is not what
// must be let out: its upstream servers are.
TEST(ResolversFromFiles, TheStubsUpstreamServers) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::vector<std::string> want;
  } cases[] = {
      {"plain resolv.conf",
       {{"/etc/resolv.conf", "nameserver 198.51.100.1\nnameserver 127.0.0.1\n"}},
       {"198.51.100.1"}},
      {"systemd-resolved stub",
       {{"/etc/resolv.conf", "nameserver 127.0.0.53\noptions edns0 trust-ad\n"},
        {"/run/systemd/resolve/resolv.conf", "nameserver 203.0.113.53\nnameserver 2001:db8::1\n"}},
       {"203.0.113.53", "2001:db8::1"}},
      {"stub without resolved's file", {{"/etc/resolv.conf", "nameserver 127.0.0.53\n"}}, {}},
      {"no resolv.conf", {{"/run/systemd/resolve/resolv.conf", "nameserver 203.0.113.53\n"}}, {"203.0.113.53"}},
      {"nothing at all", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = ResolversFromFiles([&](std::string_view f) -> std::optional<std::string> {
      auto it = c.files.find(std::string(f));
      if (it == c.files.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(texts(got), c.want);
  }
}

}  // namespace
}  // namespace helperd
