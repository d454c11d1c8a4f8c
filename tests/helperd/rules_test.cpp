#include <gtest/gtest.h>

#include "helperd/firewall.h"

namespace helperd {
namespace {

// Writes each family call as one word, so a table can state the rule order.
class Recorder final : public RuleSink {
 public:
  void loopback() override { add("loopback"); }
  void tunnelInterface(const std::string& p) override { add("tunnel:" + p); }
  void dhcp() override { add("dhcp"); }
  void neighbourDiscovery() override { add("nd"); }
  void endpoint(const netlock::ResolvedEndpoint& e) override { add("endpoint:" + e.Prefix.str()); }
  void dnsAllowed() override { add("dns-accept"); }
  void dnsBlocked() override { add("dns-drop"); }
  void lan(const base::IPPrefix& p) override {
    if (p.str() == "10.0.0.0/8" || p.str() == "fc00::/7") add("lan:" + p.str());
  }
  void add(const std::string& w) { out += (out.empty() ? "" : " ") + w; }
  std::string out;
};

TEST(EmitRules, FamiliesFollowThePolicyInRuleOrder) {
  const auto ep = netlock::ResolvedEndpoint{.Prefix = *base::parseIPPrefix("192.0.2.1/32"), .Port = 53, .Proto = "udp"};
  const std::string base = "loopback tunnel:tun* dhcp nd endpoint:192.0.2.1/32";
  struct Case {
    bool lan, dns;
    std::string want;
  } cases[] = {
      {false, false, base},
      {false, true, base + " dns-accept"},
      // DNS to a resolver on the LAN is dropped before the LAN accept.
      {true, false, base + " dns-drop lan:10.0.0.0/8 lan:fc00::/7"},
      {true, true, base + " dns-accept lan:10.0.0.0/8 lan:fc00::/7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Recorder r;
    EmitRules(LockPlan{.Endpoints = {ep}, .AllowLAN = c.lan, .AllowDNS = c.dns, .TunnelInterfaces = {"tun*"}}, r);
    EXPECT_EQ(r.out, c.want);
  }
}

// A pattern that reached the plan from a tampered lock file never reaches
// a rule.
TEST(EmitRules, InterfacePatternsAreNamesOnly) {
  for (const char* good : {"tun*", "wg0", "tap-office", "a.b_c", "fifteen-chars-x", "eu=1+backup"}) {
    EXPECT_TRUE(validInterfacePattern(good)) << good;
  }
  for (const char* bad : {"", "*", "tun**", "a\"b", "eth0 accept", "sixteen-chars-xx", "a*b", "tun\n"}) {
    EXPECT_FALSE(validInterfacePattern(bad)) << bad;
  }
  Recorder r;
  EmitRules(LockPlan{.TunnelInterfaces = {"tun*", "x\" accept"}}, r);
  EXPECT_EQ(r.out, "loopback tunnel:tun* dhcp nd");
}

}  // namespace
}  // namespace helperd
