#include "helperd/wfp_win.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <tuple>

namespace helperd::wfp {
namespace {

base::IPPrefix prefix(const char* text) {
  auto p = base::parseIPPrefix(text);
  EXPECT_TRUE(p) << text;
  return p ? *p : base::IPPrefix{};
}

netlock::ResolvedEndpoint ep(const char* pfx, std::uint16_t port, const char* proto) {
  return netlock::ResolvedEndpoint{prefix(pfx), port, proto};
}

const char* storeName(Store s) {
  return s == Store::Dynamic ? "dynamic" : s == Store::Persistent ? "persistent" : "earlier";
}

std::string keyName(const FilterKey& k) {
  return std::string(storeName(k.store)) + "/" + std::to_string(k.bank) + "/" + std::to_string(k.index);
}

// The engine as the lock sees it: objects by key, each with its store,
// transactions on a session that either land whole or not at all, and a
// log of every call. Like the real engine it refuses a filter whose
// sublayer is missing and an object whose persistence does not match the
// session; after every commit it checks that a complete lock (a block at
// every layer) is in force, once one has been.
class FakeApi final : public Api {
 public:
  struct Filter {
    Rule rule;
    Store store;
  };
  struct State {
    std::map<std::tuple<Store, int, std::uint32_t>, Filter> filters;
    std::set<Store> providers, subLayers;
  };

  base::Result<void> begin(Store store) override {
    if (inTxn) return base::fail("transaction already open");
    inTxn = true;
    dynamic = store == Store::Dynamic;
    pending = state;
    log.push_back(std::string("begin ") + (dynamic ? "dynamic" : "persistent"));
    return base::ok();
  }
  base::Result<void> commit() override {
    inTxn = false;
    state = pending;
    ++commits;
    log.push_back("commit");
    std::set<Layer> blocked;
    for (const auto& [k, f] : state.filters) {
      if (!f.rule.permit && f.rule.weight == WeightBlock && !f.rule.remote) blocked.insert(f.rule.layer);
    }
    if (blocked.size() == 6) locked = true;
    if (locked && blocked.size() < 6) openCommits.push_back(log.size());
    return base::ok();
  }
  void abort() override {
    inTxn = false;
    ++aborts;
    log.push_back("abort");
  }
  base::Result<void> addProvider(Store store) override {
    if (auto r = matches(store); !r) return r;
    pending.providers.insert(store);
    log.push_back(std::string("add provider ") + storeName(store));
    return base::ok();
  }
  base::Result<void> addSubLayer(Store store) override {
    if (auto r = matches(store); !r) return r;
    if (!pending.providers.contains(store)) return base::fail("sublayer without its provider");
    pending.subLayers.insert(store);
    log.push_back(std::string("add sublayer ") + storeName(store));
    return base::ok();
  }
  base::Result<void> addFilter(const Rule& rule, const FilterKey& key) override {
    if (!inTxn) return base::fail("no transaction");
    if (failAt && *failAt == key.index) return base::fail("engine refused");
    if (auto r = matches(key.store); !r) return r;
    if (!pending.subLayers.contains(key.store)) return base::fail("filter without its sublayer");
    const auto k = std::tuple{key.store, key.bank, key.index};
    if (pending.filters.contains(k)) return base::fail("key in use");
    pending.filters[k] = Filter{rule, key.store};
    log.push_back("add filter " + keyName(key));
    return base::ok();
  }
  base::Result<bool> deleteFilter(const FilterKey& key) override {
    const bool found = pending.filters.erase(std::tuple{key.store, key.bank, key.index}) > 0;
    if (found) log.push_back("delete filter " + keyName(key));
    return found;
  }
  base::Result<bool> hasFilter(const FilterKey& key) override {
    return state.filters.contains(std::tuple{key.store, key.bank, key.index});
  }
  base::Result<void> deleteSubLayer(Store store) override {
    for (const auto& [k, f] : pending.filters) {
      if (f.store == store) return base::fail("sublayer in use");
    }
    if (pending.subLayers.erase(store) > 0) log.push_back(std::string("delete sublayer ") + storeName(store));
    return base::ok();
  }
  base::Result<void> deleteProvider(Store store) override {
    if (pending.providers.erase(store) > 0) log.push_back(std::string("delete provider ") + storeName(store));
    return base::ok();
  }
  std::optional<TunnelDevice> tunnelAdapter(std::string_view name) override {
    auto it = adapters.find(std::string(name));
    if (it == adapters.end()) return std::nullopt;
    return TunnelDevice{it->first, it->second};
  }

  // The rules in force, in key order.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& [k, f] : state.filters) out.push_back(f.rule.str());
    return out;
  }
  std::set<Store> filterStores() const {
    std::set<Store> out;
    for (const auto& [k, f] : state.filters) out.insert(f.store);
    return out;
  }
  // The log from entry `from` on, with the runs of filter additions and
  // deletions of one bank folded into one line each.
  std::vector<std::string> steps(std::size_t from = 0) const {
    std::vector<std::string> out;
    for (std::size_t i = from; i < log.size(); ++i) {
      std::string line = log[i];
      if (line.starts_with("add filter ") || line.starts_with("delete filter ")) {
        line = line.substr(0, line.rfind('/')) + "/*";
      }
      if (out.empty() || out.back() != line) out.push_back(line);
    }
    return out;
  }

  State state, pending;
  bool inTxn = false, dynamic = false, locked = false;
  std::optional<std::uint32_t> failAt;
  std::map<std::string, std::uint64_t> adapters;
  int commits = 0, aborts = 0;
  std::vector<std::string> log;
  std::vector<std::size_t> openCommits;  // log positions of commits that left the lock incomplete

 private:
  // A dynamic session holds no persistent objects and the other way round.
  base::Result<void> matches(Store store) const {
    if ((store == Store::Dynamic) != dynamic) return base::fail("persistence does not match the session");
    return base::ok();
  }
};

std::vector<std::string> both4(const std::string& tail) {
  return {"connect/v4 " + tail, "accept/v4 " + tail};
}
std::vector<std::string> both6(const std::string& tail) {
  return {"connect/v6 " + tail, "accept/v6 " + tail};
}
std::vector<std::string> all(const std::string& tail) {
  auto v = both4(tail);
  auto s = both6(tail);
  v.insert(v.end(), s.begin(), s.end());
  return v;
}

void append(std::vector<std::string>& to, const std::vector<std::string>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

// What every lock lets through first, and what it ends with.
std::vector<std::string> base() {
  std::vector<std::string> v = all("permit w15 loopback");
  append(v, both4("permit w13 proto=17 lport=68 rport=67"));
  append(v, both6("permit w13 proto=17 lport=546 rport=547"));
  append(v, both6("permit w12 proto=58 icmp=133-137"));
  return v;
}
std::vector<std::string> blocks() {
  return {"connect/v4 block w0", "accept/v4 block w0", "forward/v4 block w0",
          "connect/v6 block w0", "accept/v6 block w0", "forward/v6 block w0"};
}
// Port 53 to anything but the resolvers, at the connect layers.
std::vector<std::string> dnsBlocked() {
  return {"connect/v4 block w10 proto=17 rport=53", "connect/v6 block w10 proto=17 rport=53",
          "connect/v4 block w10 proto=6 rport=53", "connect/v6 block w10 proto=6 rport=53"};
}
std::vector<std::string> lan() {
  std::vector<std::string> v;
  for (const char* p :
       {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16", "224.0.0.0/4", "255.255.255.255/32"}) {
    append(v, both4(std::string("permit w9 remote=") + p));
  }
  for (const char* p : {"fc00::/7", "fe80::/10", "ff00::/8"}) append(v, both6(std::string("permit w9 remote=") + p));
  // Guests: from a LAN address to a LAN address only.
  const std::string v4 = "10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,169.254.0.0/16,224.0.0.0/4,255.255.255.255/32";
  const std::string v6 = "fc00::/7,fe80::/10,ff00::/8";
  v.push_back("forward/v4 permit w9 src=" + v4 + " dst=" + v4);
  v.push_back("forward/v6 permit w9 src=" + v6 + " dst=" + v6);
  return v;
}

// The same families as the nftables table. Endpoints and resolvers at the
// connect layers only: their replies come through the connection's flow,
// and nothing from them is accepted as a new inbound connection.
TEST(WfpRules, PoliciesBecomeFilters) {
  struct Case {
    const char* name;
    LockPlan plan;
    std::vector<std::string> middle;  // between the fixed head and the blocks
  };
  std::vector<Case> cases;
  cases.push_back({"nothing allowed", {}, {}});
  {
    Case c{"endpoints of both families, every protocol form", {}, {}};
    c.plan.Endpoints = {ep("198.51.100.7/32", 1194, "udp"), ep("2001:db8::7/128", 443, "tcp"),
                        ep("203.0.113.0/24", 0, "esp"), ep("192.0.2.9/32", 51820, "")};
    c.middle = {"connect/v4 permit w11 proto=17 remote=198.51.100.7/32 rport=1194",
                "connect/v6 permit w11 proto=6 remote=2001:db8::7/128 rport=443",
                "connect/v4 permit w11 proto=50 remote=203.0.113.0/24",
                "connect/v4 permit w11 proto=17 remote=192.0.2.9/32 rport=51820",
                "connect/v4 permit w11 proto=6 remote=192.0.2.9/32 rport=51820"};
    cases.push_back(c);
  }
  {
    Case c{"LAN without DNS: DNS blocked above the LAN permits", {}, {}};
    c.plan.AllowLAN = true;
    append(c.middle, dnsBlocked());
    append(c.middle, lan());
    cases.push_back(c);
  }
  {
    Case c{"DNS without LAN: the resolvers only", {}, {}};
    c.plan.AllowDNS = true;
    c.plan.Resolvers = {*base::parseIPAddr("198.51.100.53")};
    c.middle = {"connect/v4 permit w11 proto=17 remote=198.51.100.53/32 rport=53",
                "connect/v4 permit w11 proto=6 remote=198.51.100.53/32 rport=53"};
    cases.push_back(c);
  }
  {
    Case c{"LAN and DNS, an allow-list entry inside the LAN", {}, {}};
    c.plan.AllowLAN = c.plan.AllowDNS = true;
    c.plan.Endpoints = {ep("192.168.1.53/32", 53, "udp")};
    c.middle = {"connect/v4 permit w11 proto=17 remote=192.168.1.53/32 rport=53"};
    append(c.middle, dnsBlocked());
    append(c.middle, lan());
    cases.push_back(c);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> want = base();
    append(want, c.middle);
    append(want, blocks());
    std::vector<std::string> got;
    for (const Rule& r : RulesFor(c.plan)) got.push_back(r.str());
    EXPECT_EQ(got, want);
  }
}

// A tunnel adapter passes at every layer; guests' traffic goes into it and
// comes back out of it.
TEST(WfpRules, TunnelAdaptersPassEverywhere) {
  std::vector<std::string> tunnel;
  for (const Rule& r : RulesFor(LockPlan{}, {TunnelDevice{"office", 42}})) {
    if (r.ifLuid || r.arrivalLuid) tunnel.push_back(r.str());
  }
  EXPECT_EQ(tunnel, (std::vector<std::string>{"connect/v4 permit w14 if=42", "accept/v4 permit w14 if=42",
                                              "forward/v4 permit w14 if=42", "connect/v6 permit w14 if=42",
                                              "accept/v6 permit w14 if=42", "forward/v6 permit w14 if=42",
                                              "forward/v4 permit w14 from-if=42", "forward/v6 permit w14 from-if=42"}));
}

// Only adapters the engine vouches for (virtual, of that alias) pass: a
// network card renamed to a tunnel's name is not asked back.
TEST(WfpFirewall, TunnelsAreTheAdaptersOfTheirNames) {
  auto api = std::make_shared<FakeApi>();
  api->adapters = {{"office", 42}, {"if12", 43}};
  auto fw = NewFirewall(api);
  LockPlan plan;
  plan.Devices = {"office", "Ethernet"};
  // The service's own OpenVPN tunnel runs on an adapter named by its index
  // (its alias, "OpenVPN Wintun", has a blank).
  plan.TunnelInterfaces = {"if12"};
  ASSERT_TRUE(fw->Apply(plan));
  int tunnelFilters = 0;
  for (const auto& [i, f] : api->state.filters) tunnelFilters += f.rule.ifLuid == 42u || f.rule.arrivalLuid == 42u;
  EXPECT_EQ(tunnelFilters, 8);
  int openVPNFilters = 0;
  for (const auto& [i, f] : api->state.filters) openVPNFilters += f.rule.ifLuid == 43u || f.rule.arrivalLuid == 43u;
  EXPECT_EQ(openVPNFilters, 8);
  // Nothing changed: a refresh leaves the filters alone; an adapter that
  // went away is taken out.
  const int commits = api->commits;
  ASSERT_TRUE(fw->Refresh(plan));
  EXPECT_EQ(api->commits, commits);
  api->adapters.clear();
  ASSERT_TRUE(fw->Refresh(plan));
  EXPECT_EQ(api->commits, commits + 1);
  for (const auto& [i, f] : api->state.filters) EXPECT_FALSE(f.rule.ifLuid || f.rule.arrivalLuid) << f.rule.str();
}

// Adapters whose alias cannot be an interface name of the lock are named
// by their interface index; only the exact form counts.
TEST(WfpRules, AdaptersByInterfaceIndex) {
  EXPECT_EQ(InterfaceIndexName(12), "if12");
  EXPECT_EQ(ParseInterfaceIndexName("if12"), 12u);
  EXPECT_EQ(ParseInterfaceIndexName("if4294967295"), 4294967295u);
  for (const char* bad : {"if", "if0", "if012", "ifx", "if-1", "if4294967296", "IF12", "wg0", "if12 "}) {
    EXPECT_FALSE(ParseInterfaceIndexName(bad)) << bad;
  }
}

// Within our sublayer the highest weight that matches wins: the weights
// follow the nftables rule order, and every permit outranks the blocks.
TEST(WfpRules, EarlierFamiliesOutweighLaterOnes) {
  LockPlan plan;
  plan.AllowLAN = true;
  plan.Endpoints = {ep("10.1.2.3/32", 53, "udp")};
  const auto rules = RulesFor(plan);
  int endpointWeight = -1, dnsBlockWeight = -1, lanWeight = -1;
  for (const Rule& r : rules) {
    if (r.remote && r.remote->str() == "10.1.2.3/32") endpointWeight = r.weight;
    if (!r.permit && r.remotePort == 53) dnsBlockWeight = r.weight;
    if (r.remote && r.remote->str() == "10.0.0.0/8") lanWeight = r.weight;
    if (r.permit) {
      EXPECT_GT(r.weight, WeightBlock) << r.str();
    }
  }
  EXPECT_GT(endpointWeight, dnsBlockWeight);
  EXPECT_GT(dnsBlockWeight, lanWeight);
}

TEST(WfpFirewall, StrictLocksPersistOthersLiveInTheDynamicSession) {
  for (const bool strict : {false, true}) {
    SCOPED_TRACE(strict);
    auto api = std::make_shared<FakeApi>();
    auto fw = NewFirewall(api);
    LockPlan plan;
    plan.Strict = strict;
    ASSERT_TRUE(fw->Apply(plan));
    const Store want = strict ? Store::Persistent : Store::Dynamic;
    EXPECT_EQ(api->state.providers, std::set<Store>{want});
    EXPECT_EQ(api->state.subLayers, std::set<Store>{want});
    EXPECT_EQ(api->filterStores(), std::set<Store>{want});
  }
}

// A change of the lock is one transaction that adds every new filter (under
// the other bank's keys) before it deletes the old ones; a strict lock
// never sits in the objects of a lock that is not strict: its own set is
// committed first, and only then is the other set removed, so no commit
// ever leaves the lock incomplete.
TEST(WfpFirewall, ChangesAddBeforeTheyDeleteAndStrictnessChangesSwapWholeSets) {
  auto api = std::make_shared<FakeApi>();
  auto fw = NewFirewall(api);
  LockPlan plan;
  ASSERT_TRUE(fw->Apply(plan));
  EXPECT_EQ(api->steps(), (std::vector<std::string>{"begin dynamic", "add provider dynamic", "add sublayer dynamic",
                                                    "add filter dynamic/0/*", "commit",
                                                    // What an earlier run or version may have left.
                                                    "begin persistent", "commit", "begin persistent", "commit"}));

  std::size_t mark = api->log.size();
  plan.AllowLAN = true;
  ASSERT_TRUE(fw->Apply(plan));
  EXPECT_EQ(api->steps(mark),
            (std::vector<std::string>{"begin dynamic", "add provider dynamic", "add sublayer dynamic",
                                      "add filter dynamic/1/*", "delete filter dynamic/0/*", "commit"}));

  mark = api->log.size();
  plan.Strict = true;
  ASSERT_TRUE(fw->Apply(plan));
  EXPECT_EQ(api->steps(mark),
            (std::vector<std::string>{"begin persistent", "add provider persistent", "add sublayer persistent",
                                      "add filter persistent/0/*", "commit", "begin dynamic",
                                      "delete filter dynamic/1/*", "delete sublayer dynamic", "delete provider dynamic",
                                      "commit", "begin persistent", "commit"}));
  EXPECT_EQ(api->filterStores(), std::set<Store>{Store::Persistent});
  EXPECT_EQ(api->state.providers, std::set<Store>{Store::Persistent});
  EXPECT_EQ(api->state.subLayers, std::set<Store>{Store::Persistent});
  EXPECT_TRUE(*fw->Intact());

  mark = api->log.size();
  plan.Strict = false;
  ASSERT_TRUE(fw->Apply(plan));
  EXPECT_EQ(api->steps(mark),
            (std::vector<std::string>{"begin dynamic", "add provider dynamic", "add sublayer dynamic",
                                      "add filter dynamic/0/*", "commit", "begin persistent",
                                      "delete filter persistent/0/*", "delete sublayer persistent",
                                      "delete provider persistent", "commit", "begin persistent", "commit"}));
  EXPECT_EQ(api->filterStores(), std::set<Store>{Store::Dynamic});
  EXPECT_TRUE(api->openCommits.empty()) << "a commit left the lock incomplete";
}

TEST(WfpFirewall, ApplyReplacesRemoveDeletesEverything) {
  auto api = std::make_shared<FakeApi>();
  auto fw = NewFirewall(api);
  LockPlan big;
  big.AllowLAN = true;
  ASSERT_TRUE(fw->Apply(big));
  const std::size_t bigCount = api->state.filters.size();
  LockPlan small;
  small.Strict = true;
  ASSERT_TRUE(fw->Apply(small));
  std::vector<std::string> want = base();
  append(want, blocks());
  EXPECT_EQ(api->lines(), want);
  EXPECT_LT(api->state.filters.size(), bigCount);
  ASSERT_TRUE(fw->Remove());
  EXPECT_TRUE(api->state.filters.empty());
  EXPECT_TRUE(api->state.providers.empty() && api->state.subLayers.empty());
  // Nothing installed is no error.
  EXPECT_TRUE(fw->Remove());
}

// A failure halfway through aborts the transaction: the rules in force
// before stay as they were.
TEST(WfpFirewall, FailedApplyLeavesThePreviousRules) {
  auto api = std::make_shared<FakeApi>();
  auto fw = NewFirewall(api);
  LockPlan first;
  first.AllowDNS = true;
  ASSERT_TRUE(fw->Apply(first));
  const auto before = api->lines();
  api->failAt = 3;
  for (const bool strict : {false, true}) {
    SCOPED_TRACE(strict);
    LockPlan second;
    second.AllowLAN = true;
    second.Strict = strict;
    auto r = fw->Apply(second);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("engine refused"), std::string::npos);
    EXPECT_EQ(api->lines(), before);
    EXPECT_FALSE(api->inTxn);
  }
  EXPECT_EQ(api->aborts, 2);
  api->failAt.reset();
  EXPECT_TRUE(*fw->Intact());
}

TEST(WfpFirewall, IntactNoticesMissingAndForeignFilters) {
  auto api = std::make_shared<FakeApi>();
  auto fw = NewFirewall(api);
  EXPECT_FALSE(*fw->Intact());
  ASSERT_TRUE(fw->Apply(LockPlan{}));
  EXPECT_TRUE(*fw->Intact());
  const auto bank = std::get<1>(api->state.filters.begin()->first);
  api->state.filters.erase(std::tuple{Store::Dynamic, bank, 2u});
  EXPECT_FALSE(*fw->Intact());
  ASSERT_TRUE(fw->Apply(LockPlan{}));
  EXPECT_TRUE(*fw->Intact());
  // One of our keys past the end: someone else added it, or it is left over.
  const auto now = std::get<1>(api->state.filters.begin()->first);
  api->state.filters[std::tuple{Store::Dynamic, now, static_cast<std::uint32_t>(api->state.filters.size())}] = {};
  EXPECT_FALSE(*fw->Intact());
}

// Filters left by an earlier run (a strict lock across a restart) stay in
// force until the new ones are in; then they go. So do the objects of an
// earlier version (one set for both kinds of lock).
TEST(WfpFirewall, FiltersOfAnEarlierRunOrVersionAreReplaced) {
  auto api = std::make_shared<FakeApi>();
  {
    LockPlan plan;
    plan.Strict = plan.AllowLAN = plan.AllowDNS = true;
    ASSERT_TRUE(NewFirewall(api)->Apply(plan));
  }
  // What a version before this one left: its own provider, sublayer and
  // filter keys.
  api->state.providers.insert(Store::Earlier);
  api->state.subLayers.insert(Store::Earlier);
  for (std::uint32_t i = 0; i < 5; ++i) api->state.filters[std::tuple{Store::Earlier, 0, i}] = {Rule{}, Store::Earlier};
  const std::size_t mark = api->log.size();
  auto fw = NewFirewall(api);
  LockPlan plan;
  plan.Strict = true;
  ASSERT_TRUE(fw->Apply(plan));
  EXPECT_EQ(api->steps(mark),
            (std::vector<std::string>{"begin persistent", "add provider persistent", "add sublayer persistent",
                                      "add filter persistent/1/*", "delete filter persistent/0/*", "commit",
                                      "begin dynamic", "commit", "begin persistent", "delete filter earlier/0/*",
                                      "delete sublayer earlier", "delete provider earlier", "commit"}));
  std::vector<std::string> want = base();
  append(want, blocks());
  EXPECT_EQ(api->lines(), want);
  EXPECT_EQ(api->state.providers, std::set<Store>{Store::Persistent});
  EXPECT_TRUE(*fw->Intact());
  EXPECT_TRUE(api->openCommits.empty());
}

// Whatever Wine's fwpuclnt offers is used for real; where it refuses, the
// error comes back as an error.
TEST(WfpEngine, RealEngineAppliesAndRemovesOrFailsPlainly) {
  auto api = OpenApi();
  if (!api) {
    EXPECT_NE(api.error().message().find("open the filtering engine"), std::string::npos) << api.error().message();
    GTEST_SKIP() << "filtering engine unavailable here: " << api.error().message();
  }
  auto fw = NewFirewall(*api);
  LockPlan plan;
  plan.Endpoints = {ep("192.0.2.1/32", 1194, "udp")};
  auto applied = fw->Apply(plan);
  if (!applied) {
    EXPECT_FALSE(applied.error().message().empty());
    auto intact = fw->Intact();
    EXPECT_TRUE(!intact || !*intact) << "a failed apply must not look in force";
    GTEST_SKIP() << "the engine refused the filters here: " << applied.error().message();
  }
  auto intact = fw->Intact();
  ASSERT_TRUE(intact) << intact.error().message();
  EXPECT_TRUE(*intact);
  auto removed = fw->Remove();
  ASSERT_TRUE(removed) << removed.error().message();
}

}  // namespace
}  // namespace helperd::wfp
