#include <gtest/gtest.h>

#include "helperd/nft_script.h"

namespace helperd {
namespace {

bool has(const std::string& script, const std::string& line) {
  return script.find(line + "\n") != std::string::npos;
}

// The base chains are made only when missing and never deleted while the
// lock holds: a change flushes and refills their rules in the same batch.
TEST(NftLockScript, KeepsTheBaseChainsAndReplacesTheirRulesInOneBatch) {
  const std::string s = NftLockScript(LockPlan{});
  std::string head = "add table inet telvix\n";
  for (const char* chain : {"input", "output", "forward"}) {
    head += std::string("add chain inet telvix ") + chain + " { type filter hook " + chain +
            " priority filter; policy drop; }\n";
  }
  for (const char* chain : {"input", "output", "forward"})
    head += std::string("flush chain inet telvix ") + chain + "\n";
  EXPECT_TRUE(s.starts_with(head)) << s;
  EXPECT_EQ(s.find("delete"), std::string::npos) << s;
  EXPECT_EQ(NftUnlockScript(), "add table inet telvix\ndelete table inet telvix\n");
}

// Out to an endpoint and forwarded to it; back only as the reply of such a
// connection or traffic related to it, never a new connection from it.
TEST(NftLockScript, EndpointsOpenOutboundAndTheirRepliesOnly) {
  struct Case {
    const char* prefix;
    std::uint16_t port;
    const char* proto;
    const char* out;    // output rule after "add rule inet telvix output "
    const char* reply;  // the reply rule, after "ct state established ct direction reply "
    const char* fam;    // for the related rule
    const char* net;
  } cases[] = {
      {"192.0.2.10/32", 1194, "udp", "ip daddr 192.0.2.10 udp dport 1194 accept",
       "ip saddr 192.0.2.10 udp sport 1194 accept", "ip", "192.0.2.10"},
      {"2001:db8::1/128", 443, "tcp", "ip6 daddr 2001:db8::1 tcp dport 443 accept",
       "ip6 saddr 2001:db8::1 tcp sport 443 accept", "ip6", "2001:db8::1"},
      // Host bits are cleared: nft wants a network.
      {"10.1.2.3/8", 0, "", "ip daddr 10.0.0.0/8 accept", "ip saddr 10.0.0.0/8 accept", "ip", "10.0.0.0/8"},
      {"198.51.100.0/24", 0, "udp", "ip daddr 198.51.100.0/24 meta l4proto udp accept",
       "ip saddr 198.51.100.0/24 meta l4proto udp accept", "ip", "198.51.100.0/24"},
      {"198.51.100.9/32", 53, "", "ip daddr 198.51.100.9 meta l4proto { tcp, udp } th dport 53 accept",
       "ip saddr 198.51.100.9 meta l4proto { tcp, udp } th sport 53 accept", "ip", "198.51.100.9"},
      {"203.0.113.5/32", 0, "esp", "ip daddr 203.0.113.5 meta l4proto esp accept",
       "ip saddr 203.0.113.5 meta l4proto esp accept", "ip", "203.0.113.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    const auto s = NftLockScript(LockPlan{.Endpoints = {{*base::parseIPPrefix(c.prefix), c.port, c.proto}}});
    const std::string reply = std::string("ct state established ct direction reply ") + c.reply;
    const std::string related = std::string("ct state related ct original ") + c.fam + " daddr " + c.net + " accept";
    for (const char* chain : {"input", "forward"}) {
      EXPECT_TRUE(has(s, std::string("add rule inet telvix ") + chain + " " + reply)) << s;
      EXPECT_TRUE(has(s, std::string("add rule inet telvix ") + chain + " " + related)) << s;
    }
    EXPECT_TRUE(has(s, std::string("add rule inet telvix output ") + c.out)) << s;
    EXPECT_TRUE(has(s, std::string("add rule inet telvix forward ") + c.out)) << s;
    // The only inbound rules for the endpoint are the two above.
    EXPECT_EQ(s.find(std::string("input ") + c.fam + " saddr"), std::string::npos) << s;
  }
}

TEST(NftLockScript, LanBothWaysButForwardedOnlyWithinTheLan) {
  const auto s = NftLockScript(LockPlan{.AllowLAN = true});
  const std::string v4 = "{ 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, 224.0.0.0/4, 255.255.255.255 }";
  const std::string v6 = "{ fc00::/7, fe80::/10, ff00::/8 }";
  EXPECT_TRUE(has(s, "add rule inet telvix output ip daddr " + v4 + " accept")) << s;
  EXPECT_TRUE(has(s, "add rule inet telvix input ip saddr " + v4 + " accept")) << s;
  EXPECT_TRUE(has(s, "add rule inet telvix forward ip saddr " + v4 + " ip daddr " + v4 + " accept")) << s;
  EXPECT_TRUE(has(s, "add rule inet telvix forward ip6 saddr " + v6 + " ip6 daddr " + v6 + " accept")) << s;
  EXPECT_EQ(s.find("forward ip daddr {"), std::string::npos) << "no LAN source towards the internet";
  EXPECT_TRUE(has(s, "add rule inet telvix output udp dport 53 drop"));
  EXPECT_TRUE(has(s, "add rule inet telvix forward tcp dport 53 drop"));
  EXPECT_LT(s.find("output udp dport 53 drop"), s.find("output ip daddr {"));
}

// Nothing on the way in is keyed to a source port: port 53 or a server's
// port opens no local listener.
TEST(NftLockScript, NoInboundRuleTrustsASourcePort) {
  const auto s = NftLockScript(LockPlan{.Endpoints = {{*base::parseIPPrefix("203.0.113.1/32"), 1194, "udp"}},
                                        .AllowDNS = true,
                                        .Resolvers = {*base::parseIPAddr("198.51.100.53")}});
  std::size_t at = 0;
  while ((at = s.find("add rule inet telvix input ", at)) != std::string::npos) {
    const std::string rule = s.substr(at, s.find('\n', at) - at);
    at += rule.size();
    if (rule.find("sport") == std::string::npos) continue;
    const bool dhcp = rule.find("udp sport 67 udp dport 68") != std::string::npos ||
                      rule.find("udp sport 547 udp dport 546") != std::string::npos;
    EXPECT_TRUE(dhcp || rule.find("ct direction reply") != std::string::npos) << rule;
  }
  EXPECT_TRUE(
      has(s, "add rule inet telvix output ip daddr 198.51.100.53 meta l4proto { tcp, udp } th dport 53 accept"));
}

// Tunnel devices go in by index: a device renamed to a tunnel's name is
// another index. Forwarded traffic goes into the tunnel, and only its
// replies come back out of it.
TEST(NftLockScript, TunnelDevicesByIndex) {
  const auto s = NftLockScript(LockPlan{}, {TunnelDevice{"wg-work", 12}});
  EXPECT_TRUE(has(s, "add rule inet telvix output oif 12 accept")) << s;
  EXPECT_TRUE(has(s, "add rule inet telvix input iif 12 accept")) << s;
  EXPECT_TRUE(has(s, "add rule inet telvix forward oif 12 accept")) << s;
  EXPECT_TRUE(has(s, "add rule inet telvix forward iif 12 ct state established,related accept")) << s;
  EXPECT_EQ(s.find("ifname"), std::string::npos) << s;
}

}  // namespace
}  // namespace helperd
