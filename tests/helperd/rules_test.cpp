#include <gtest/gtest.h>

#include <map>

#include "helperd/firewall.h"

namespace helperd {
namespace {

// Writes each family call as one word, so a table can state the rule order.
class Recorder final : public RuleSink {
 public:
  void loopback() override { add("loopback"); }
  void tunnelInterface(const TunnelDevice& d) override { add("tunnel:" + d.name + "#" + std::to_string(d.id)); }
  void dhcp() override { add("dhcp"); }
  void neighbourDiscovery() override { add("nd"); }
  void endpoint(const netlock::ResolvedEndpoint& e) override {
    add("endpoint:" + e.Prefix.str() + (e.Port ? ":" + std::to_string(e.Port) : "") + e.Proto);
  }
  void dnsBlocked() override { add("dns-drop"); }
  void lan(const std::vector<base::IPPrefix>& p) override { add("lan:" + std::to_string(p.size())); }
  void add(const std::string& w) { out += (out.empty() ? "" : " ") + w; }
  std::string out;
};

TEST(EmitRules, FamiliesFollowThePolicyInRuleOrder) {
  const auto ep = netlock::ResolvedEndpoint{.Prefix = *base::parseIPPrefix("192.0.2.1/32"), .Port = 53, .Proto = "udp"};
  const std::vector<base::IPAddr> resolvers{*base::parseIPAddr("198.51.100.53"), *base::parseIPAddr("fe80::53%eth0")};
  const std::string base = "loopback tunnel:wg0#7 dhcp nd endpoint:192.0.2.1/32:53udp";
  // DNS goes to the system's resolvers only, as plain destinations; with
  // the LAN allowed, port 53 to any other address is dropped before the
  // LAN accepts (both families in one LAN family call).
  const std::string dns = " endpoint:198.51.100.53/32:53 endpoint:fe80::53/128:53";
  struct Case {
    bool lan, dns;
    std::string want;
  } cases[] = {
      {false, false, base},
      {false, true, base + dns},
      {true, false, base + " dns-drop lan:9"},
      {true, true, base + dns + " dns-drop lan:9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Recorder r;
    EmitRules(LockPlan{.Endpoints = {ep}, .AllowLAN = c.lan, .AllowDNS = c.dns, .Resolvers = resolvers},
              {TunnelDevice{"wg0", 7}}, r);
    EXPECT_EQ(r.out, c.want);
  }
}

// Devices are exempt only as the lookup vouches for them: a name that is
// no tunnel (or could change a rule) is never a device, and one device
// named twice is one rule.
TEST(TunnelDevicesOf, OnlyWhatTheLookupVouchesFor) {
  std::vector<std::string> asked;
  const std::map<std::string, std::uint64_t> tunnels{{"tun0", 4}, {"wg-work", 9}, {"alias", 9}};
  const TunnelDeviceLookup lookup = [&](std::string_view name) -> std::optional<TunnelDevice> {
    asked.emplace_back(name);
    auto it = tunnels.find(std::string(name));
    if (it == tunnels.end()) return std::nullopt;
    return TunnelDevice{it->first, it->second};
  };
  const LockPlan plan{.Devices = {"tun0", "eth0", "x\" accept", "tun*"},
                      .TunnelInterfaces = {"wg-work", "alias", "sixteen-chars-xx"}};
  EXPECT_EQ(TunnelDevicesOf(plan, lookup), (std::vector<TunnelDevice>{{"tun0", 4}, {"wg-work", 9}}));
  EXPECT_EQ(asked, (std::vector<std::string>{"tun0", "eth0", "wg-work", "alias"}));
  EXPECT_TRUE(TunnelDevicesOf(plan, {}).empty());
}

}  // namespace
}  // namespace helperd
