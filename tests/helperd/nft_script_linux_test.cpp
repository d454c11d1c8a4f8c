#include <gtest/gtest.h>

#include "helperd/nft_script.h"

namespace helperd {
namespace {

bool has(const std::string& script, const std::string& line) {
  return script.find(line + "\n") != std::string::npos;
}

TEST(NftLockScript, ReplacesTheTableInOneBatchWithDropPolicies) {
  const std::string s = NftLockScript(LockPlan{});
  EXPECT_TRUE(s.starts_with("add table inet telvix\ndelete table inet telvix\nadd table inet telvix\n")) << s;
  for (const char* chain : {"input", "output", "forward"}) {
    EXPECT_TRUE(has(s, std::string("add chain inet telvix ") + chain + " { type filter hook " + chain +
                           " priority filter; policy drop; }"))
        << s;
  }
  EXPECT_EQ(NftUnlockScript(), "add table inet telvix\ndelete table inet telvix\n");
}

TEST(NftLockScript, EndpointRulesMatchExactlyAndBothWays) {
  struct Case {
    const char* prefix;
    std::uint16_t port;
    const char* proto;
    const char* out;  // output rule after "add rule inet telvix output "
    const char* in;   // input rule
  } cases[] = {
      {"192.0.2.10/32", 1194, "udp", "ip daddr 192.0.2.10 udp dport 1194 accept",
       "ip saddr 192.0.2.10 udp sport 1194 accept"},
      {"2001:db8::1/128", 443, "tcp", "ip6 daddr 2001:db8::1 tcp dport 443 accept",
       "ip6 saddr 2001:db8::1 tcp sport 443 accept"},
      // Host bits are cleared: nft wants a network.
      {"10.1.2.3/8", 0, "", "ip daddr 10.0.0.0/8 accept", "ip saddr 10.0.0.0/8 accept"},
      {"198.51.100.0/24", 0, "udp", "ip daddr 198.51.100.0/24 meta l4proto udp accept",
       "ip saddr 198.51.100.0/24 meta l4proto udp accept"},
      {"198.51.100.9/32", 500, "", "ip daddr 198.51.100.9 meta l4proto { tcp, udp } th dport 500 accept",
       "ip saddr 198.51.100.9 meta l4proto { tcp, udp } th sport 500 accept"},
      {"203.0.113.5/32", 0, "esp", "ip daddr 203.0.113.5 meta l4proto esp accept",
       "ip saddr 203.0.113.5 meta l4proto esp accept"},
      {"2001:db8:1::5/48", 0, "", "ip6 daddr 2001:db8:1::/48 accept", "ip6 saddr 2001:db8:1::/48 accept"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    const auto s = NftLockScript(LockPlan{.Endpoints = {{*base::parseIPPrefix(c.prefix), c.port, c.proto}}});
    EXPECT_TRUE(has(s, std::string("add rule inet telvix output ") + c.out)) << s;
    EXPECT_TRUE(has(s, std::string("add rule inet telvix input ") + c.in)) << s;
    EXPECT_TRUE(has(s, std::string("add rule inet telvix forward ") + c.out)) << s;
  }
}

TEST(NftLockScript, LanAndDnsRulesForIPv4AndIPv6) {
  const auto locked = NftLockScript(LockPlan{.AllowLAN = true});
  EXPECT_TRUE(has(locked, "add rule inet telvix output udp dport 53 drop"));
  EXPECT_TRUE(has(locked, "add rule inet telvix output tcp dport 53 drop"));
  EXPECT_LT(locked.find("output udp dport 53 drop"), locked.find("output ip daddr 192.168.0.0/16 accept"));
  EXPECT_TRUE(has(locked, "add rule inet telvix output ip6 daddr fe80::/10 accept"));
  EXPECT_TRUE(has(locked, "add rule inet telvix input ip6 saddr fc00::/7 accept"));
  EXPECT_TRUE(has(locked, "add rule inet telvix output ip daddr 255.255.255.255 accept"));

  const auto dns = NftLockScript(LockPlan{.AllowDNS = true});
  EXPECT_TRUE(has(dns, "add rule inet telvix output udp dport 53 accept"));
  EXPECT_TRUE(has(dns, "add rule inet telvix input tcp sport 53 accept"));
  EXPECT_EQ(dns.find("192.168.0.0/16"), std::string::npos);

  const auto bare = NftLockScript(LockPlan{});
  EXPECT_EQ(bare.find("dport 53"), std::string::npos);
  EXPECT_TRUE(has(bare, "add rule inet telvix output oifname \"lo\" accept"));
  EXPECT_TRUE(has(bare, "add rule inet telvix output meta nfproto ipv4 udp sport 68 udp dport 67 accept"));
  EXPECT_NE(bare.find("add rule inet telvix output icmpv6 type { nd-router-solicit"), std::string::npos);
}

// A pattern matches every interface it starts; an exact name (a tunnel the
// service made) matches that interface alone, in every chain.
TEST(NftLockScript, TunnelInterfacesAsPatternsAndExactNames) {
  const auto s = NftLockScript(LockPlan{.TunnelInterfaces = {"tun*", "work", "provider-f-1a2b"}});
  for (const char* name : {"\"tun*\"", "\"work\"", "\"provider-f-1a2b\""}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(has(s, std::string("add rule inet telvix output oifname ") + name + " accept")) << s;
    EXPECT_TRUE(has(s, std::string("add rule inet telvix input iifname ") + name + " accept")) << s;
    EXPECT_TRUE(has(s, std::string("add rule inet telvix forward iifname ") + name + " accept")) << s;
    EXPECT_TRUE(has(s, std::string("add rule inet telvix forward oifname ") + name + " accept")) << s;
  }
}

}  // namespace
}  // namespace helperd
