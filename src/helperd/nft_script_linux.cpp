#include <array>

#include "helperd/nft_script.h"

namespace helperd {

namespace {

// The prefix with its host bits cleared, as nft expects a network.
std::string networkText(const base::IPPrefix& p) {
  base::IPPrefix n = p;
  n.addr.zone.clear();
  const int len = n.addr.bitLen();
  for (int bit = n.bits; bit < len; ++bit) {
    n.addr.bytes[static_cast<std::size_t>(bit / 8)] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
  }
  return n.bits == len ? n.addr.str() : n.str();
}

std::string family(const base::IPPrefix& p) {
  return p.addr.is4 ? "ip" : "ip6";
}

// Builds the three chains; every family adds the rule for each direction
// a packet of the allowed traffic can take.
class NftRules final : public RuleSink {
 public:
  void loopback() override {
    out(R"(oifname "lo" accept)");
    in(R"(iifname "lo" accept)");
  }

  void tunnelInterface(const std::string& pattern) override {
    const std::string name = "\"" + pattern + "\"";
    out("oifname " + name + " accept");
    in("iifname " + name + " accept");
    fwd("iifname " + name + " accept");
    fwd("oifname " + name + " accept");
  }

  void dhcp() override {
    out("meta nfproto ipv4 udp sport 68 udp dport 67 accept");
    in("meta nfproto ipv4 udp sport 67 udp dport 68 accept");
    out("meta nfproto ipv6 udp sport 546 udp dport 547 accept");
    in("meta nfproto ipv6 udp sport 547 udp dport 546 accept");
  }

  void neighbourDiscovery() override {
    // Hop limit 255 proves the packet never left the link.
    const std::string rule =
        "icmpv6 type { nd-router-solicit, nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert, "
        "nd-redirect } ip6 hoplimit 255 accept";
    out(rule);
    in(rule);
  }

  void endpoint(const netlock::ResolvedEndpoint& e) override {
    const std::string net = networkText(e.Prefix);
    const std::string fam = family(e.Prefix);
    const std::string toward = fam + " daddr " + net + transport(e, "dport");
    const std::string from = fam + " saddr " + net + transport(e, "sport");
    out(toward);
    in(from);
    fwd(toward);
    fwd(from);
  }

  void dnsAllowed() override { dns("accept"); }
  void dnsBlocked() override { dns("drop"); }

  void lan(const base::IPPrefix& p) override {
    const std::string net = networkText(p);
    const std::string fam = family(p);
    out(fam + " daddr " + net + " accept");
    in(fam + " saddr " + net + " accept");
    fwd(fam + " daddr " + net + " accept");
    fwd(fam + " saddr " + net + " accept");
  }

  std::string script() const {
    const std::string t = std::string(NftFamily) + " " + std::string(NftTable);
    std::string s = NftUnlockScript();
    s += "add table " + t + "\n";
    for (const auto& [chain, hook, rules] : {std::tuple{"input", "input", &in_}, std::tuple{"output", "output", &out_},
                                             std::tuple{"forward", "forward", &fwd_}}) {
      s += std::string("add chain ") + t + " " + chain + " { type filter hook " + hook +
           " priority filter; policy drop; }\n";
      for (const auto& r : *rules) s += std::string("add rule ") + t + " " + chain + " " + r + "\n";
    }
    return s;
  }

 private:
  // The protocol and port part of an endpoint rule, ending in the verdict.
  static std::string transport(const netlock::ResolvedEndpoint& e, const std::string& dir) {
    const std::string port = std::to_string(e.Port);
    if (e.Proto == netlock::ProtoESP) return " meta l4proto esp accept";
    if (e.Proto == netlock::ProtoUDP || e.Proto == netlock::ProtoTCP) {
      if (e.Port == 0) return " meta l4proto " + e.Proto + " accept";
      return " " + e.Proto + " " + dir + " " + port + " accept";
    }
    if (e.Port == 0) return " accept";
    return " meta l4proto { tcp, udp } th " + dir + " " + port + " accept";
  }

  void dns(const std::string& verdict) {
    for (const char* proto : {"udp", "tcp"}) {
      out(std::string(proto) + " dport 53 " + verdict);
      in(std::string(proto) + " sport 53 " + verdict);
      fwd(std::string(proto) + " dport 53 " + verdict);
      fwd(std::string(proto) + " sport 53 " + verdict);
    }
  }

  void out(std::string r) { out_.push_back(std::move(r)); }
  void in(std::string r) { in_.push_back(std::move(r)); }
  void fwd(std::string r) { fwd_.push_back(std::move(r)); }

  std::vector<std::string> in_, out_, fwd_;
};

}  // namespace

std::string NftLockScript(const LockPlan& plan) {
  NftRules rules;
  EmitRules(plan, rules);
  return rules.script();
}

std::string NftUnlockScript() {
  const std::string t = std::string(NftFamily) + " " + std::string(NftTable);
  // Adding first makes the delete succeed whether or not the table exists.
  return "add table " + t + "\ndelete table " + t + "\n";
}

}  // namespace helperd
