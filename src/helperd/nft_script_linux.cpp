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
// a packet of the allowed traffic can take. Inbound, only replies of
// connections opened through an allowed rule pass ("ct direction reply"
// from the address they went to, or traffic related to them such as an
// ICMP error), never a new connection from an allowed address.
class NftRules final : public RuleSink {
 public:
  void loopback() override {
    out(R"(oif "lo" accept)");
    in(R"(iif "lo" accept)");
  }

  void tunnelInterface(const TunnelDevice& d) override {
    const std::string id = std::to_string(d.id);
    out("oif " + id + " accept");
    in("iif " + id + " accept");
    fwd("oif " + id + " accept");
    fwd("iif " + id + " ct state established,related accept");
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
    const std::string toward = fam + " daddr " + net + transport(e, "dport") + " accept";
    const std::string reply =
        "ct state established ct direction reply " + fam + " saddr " + net + transport(e, "sport") + " accept";
    const std::string related = "ct state related ct original " + fam + " daddr " + net + " accept";
    out(toward);
    in(reply);
    in(related);
    fwd(toward);
    fwd(reply);
    fwd(related);
  }

  void dnsBlocked() override {
    for (const char* proto : {"udp", "tcp"}) {
      out(std::string(proto) + " dport 53 drop");
      fwd(std::string(proto) + " dport 53 drop");
    }
  }

  void lan(const std::vector<base::IPPrefix>& prefixes) override {
    for (const bool v4 : {true, false}) {
      std::string set;
      for (const auto& p : prefixes) {
        if (p.addr.is4 != v4) continue;
        set += (set.empty() ? "" : ", ") + networkText(p);
      }
      if (set.empty()) continue;
      set = "{ " + set + " }";
      const std::string fam = v4 ? "ip" : "ip6";
      out(fam + " daddr " + set + " accept");
      in(fam + " saddr " + set + " accept");
      fwd(fam + " saddr " + set + " " + fam + " daddr " + set + " accept");
    }
  }

  std::string script() const {
    const std::string t = std::string(NftFamily) + " " + std::string(NftTable);
    std::string s = "add table " + t + "\n";
    const std::tuple<const char*, const std::vector<std::string>*> chains[] = {
        {"input", &in_}, {"output", &out_}, {"forward", &fwd_}};
    // Adding a chain that is there changes nothing but its policy (back to
    // drop, should someone have changed it); its hook stays registered.
    for (const auto& [chain, rules] : chains) {
      s += std::string("add chain ") + t + " " + chain + " { type filter hook " + chain +
           " priority filter; policy drop; }\n";
    }
    for (const auto& [chain, rules] : chains) s += std::string("flush chain ") + t + " " + chain + "\n";
    for (const auto& [chain, rules] : chains) {
      for (const auto& r : *rules) s += std::string("add rule ") + t + " " + chain + " " + r + "\n";
    }
    return s;
  }

 private:
  // The protocol and port part of an endpoint rule, before the verdict.
  static std::string transport(const netlock::ResolvedEndpoint& e, const std::string& dir) {
    const std::string port = std::to_string(e.Port);
    if (e.Proto == netlock::ProtoESP) return " meta l4proto esp";
    if (e.Proto == netlock::ProtoUDP || e.Proto == netlock::ProtoTCP) {
      if (e.Port == 0) return " meta l4proto " + e.Proto;
      return " " + e.Proto + " " + dir + " " + port;
    }
    if (e.Port == 0) return "";
    return " meta l4proto { tcp, udp } th " + dir + " " + port;
  }

  void out(std::string r) { out_.push_back(std::move(r)); }
  void in(std::string r) { in_.push_back(std::move(r)); }
  void fwd(std::string r) { fwd_.push_back(std::move(r)); }

  std::vector<std::string> in_, out_, fwd_;
};

}  // namespace

std::string NftLockScript(const LockPlan& plan, const std::vector<TunnelDevice>& tunnels) {
  NftRules rules;
  EmitRules(plan, tunnels, rules);
  return rules.script();
}

std::string NftUnlockScript() {
  const std::string t = std::string(NftFamily) + " " + std::string(NftTable);
  // Adding first makes the delete succeed whether or not the table exists.
  return "add table " + t + "\ndelete table " + t + "\n";
}

}  // namespace helperd
