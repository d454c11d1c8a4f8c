// windows.h first: the other Win32 headers depend on it.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <fwpmu.h>
// clang-format on

#include <algorithm>
#include <mutex>

#include "base/text.h"
#include "base/win.h"
#include "helperd/platform.h"
#include "helperd/wfp_engine_win.h"
#include "helperd/wfp_win.h"

namespace helperd::wfp {

namespace {

// MinGW's fwpmu.h declares the calls but not the well-known keys and flags,
// so the ones used here are spelled out.
constexpr GUID kLayerConnectV4{0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}};
constexpr GUID kLayerConnectV6{0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4}};
constexpr GUID kLayerAcceptV4{0xe1cd9fe7, 0xf4b5, 0x4273, {0x96, 0xc0, 0x59, 0x2e, 0x48, 0x7b, 0x86, 0x50}};
constexpr GUID kLayerAcceptV6{0xa3b42c97, 0x9f04, 0x4672, {0xb8, 0x7e, 0xce, 0xe9, 0xc4, 0x83, 0x25, 0x7f}};
constexpr GUID kCondFlags{0x632ce23b, 0x5167, 0x435c, {0x86, 0xd7, 0xe9, 0x03, 0x68, 0x4a, 0xa8, 0x0c}};
constexpr GUID kCondRemoteAddress{0xb235ae9a, 0x1d64, 0x49b8, {0xa4, 0x4c, 0x5f, 0xf3, 0xd9, 0x09, 0x50, 0x45}};
constexpr GUID kCondProtocol{0x3971ef2b, 0x623e, 0x4f9a, {0x8c, 0xb1, 0x6e, 0x79, 0xb8, 0x06, 0xb9, 0xa7}};
// The ICMP type travels in the local port field at the ALE layers.
constexpr GUID kCondLocalPort{0x0c1ba1af, 0x5765, 0x453f, {0xaf, 0x22, 0xa8, 0xf7, 0x91, 0xac, 0x77, 0x5b}};
constexpr GUID kCondRemotePort{0xc35a604d, 0xd22b, 0x4e1a, {0x91, 0xb4, 0x68, 0xf6, 0x74, 0xee, 0x67, 0x4b}};
constexpr GUID kCondLocalInterface{0x4cd62a49, 0x59c3, 0x4969, {0xb7, 0xf3, 0xbd, 0xa5, 0xd3, 0x28, 0x90, 0xa4}};
constexpr GUID kLayerForwardV4{0xa82acc24, 0x4ee1, 0x4ee1, {0xb4, 0x65, 0xfd, 0x1d, 0x25, 0xcb, 0x10, 0xa4}};
constexpr GUID kLayerForwardV6{0x7b964818, 0x19c7, 0x493a, {0xb7, 0x1f, 0x83, 0x2c, 0x36, 0x84, 0xd2, 0x8c}};
constexpr GUID kCondSourceAddress{0xae96897e, 0x2e94, 0x4bc9, {0xb3, 0x13, 0xb2, 0x7e, 0xe8, 0x0e, 0x57, 0x4d}};
constexpr GUID kCondDestinationAddress{0x2d79133b, 0xb390, 0x45c6, {0x86, 0x99, 0xac, 0xac, 0xea, 0xaf, 0xed, 0x33}};
constexpr GUID kCondForwardInterface{0x1076b8a5, 0x6323, 0x4c5e, {0x98, 0x10, 0xe8, 0xd3, 0xfc, 0x9e, 0x61, 0x36}};
constexpr GUID kCondArrivalInterface{0x618a9b6d, 0x386b, 0x4136, {0xad, 0x6e, 0xb5, 0x15, 0x87, 0xcf, 0xb1, 0xcd}};
constexpr UINT32 kSessionDynamic = 0x1;
constexpr UINT32 kObjectPersistent = 0x1;  // the same bit for provider, sublayer and filter
constexpr UINT32 kAuthnWinNT = 10;         // RPC_C_AUTHN_WINNT

// Our own objects, a set for each store (the last byte of the provider
// and sublayer keys, byte 2 of the filter keys); filter keys carry their
// bank in byte 3 and their number in the last four bytes, so every run
// (and uninstall) finds what an earlier one added. Versions before this
// one used a single set: kEarlier*, removed wherever found.
constexpr GUID kProviderBase{0x5d0c7a41, 0x3b8e, 0x4f6a, {0x9e, 0x21, 0x7c, 0x45, 0xa1, 0x0b, 0x6e, 0x10}};
constexpr GUID kSubLayerBase{0x5d0c7a41, 0x3b8e, 0x4f6a, {0x9e, 0x21, 0x7c, 0x45, 0xa1, 0x0b, 0x6e, 0x20}};
constexpr GUID kFilterBase{0x5d0c7a43, 0x3b8e, 0x4f6a, {0x9e, 0x21, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}};
constexpr GUID kEarlierProvider{0x5d0c7a41, 0x3b8e, 0x4f6a, {0x9e, 0x21, 0x7c, 0x45, 0xa1, 0x0b, 0x6e, 0x01}};
constexpr GUID kEarlierSubLayer{0x5d0c7a41, 0x3b8e, 0x4f6a, {0x9e, 0x21, 0x7c, 0x45, 0xa1, 0x0b, 0x6e, 0x02}};
constexpr GUID kEarlierFilterBase{0x5d0c7a42, 0x3b8e, 0x4f6a, {0x9e, 0x21, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}};

// Filter keys are numbered from 0 in apply order; this many at most.
constexpr std::uint32_t kMaxFilters = 1u << 20;
// Deleting a set's filters goes on this far past the last one found, for
// gaps someone else made.
constexpr std::uint32_t kGapTolerance = 64;

int storeByte(Store s) {
  return s == Store::Dynamic ? 0 : s == Store::Persistent ? 1 : 2;
}

std::string layerName(Layer l) {
  switch (l) {
    case Layer::ConnectV4:
      return "connect/v4";
    case Layer::ConnectV6:
      return "connect/v6";
    case Layer::AcceptV4:
      return "accept/v4";
    case Layer::AcceptV6:
      return "accept/v6";
    case Layer::ForwardV4:
      return "forward/v4";
    case Layer::ForwardV6:
      return "forward/v6";
  }
  return "?";
}

// Collects EmitRules' families as filters at the layers of each family
// they concern. Families come in rule order; each later family gets a lower
// weight, so the first match of the nftables chain is the winning filter.
// Inbound, the accept layers see only new connections from elsewhere:
// replies of connections permitted at the connect layer arrive through
// their flow, so endpoints and DNS servers are permitted at the connect
// layers alone. The forward layers see each packet on its own, with no
// ports: guests get the LAN (LAN to LAN only) and the tunnels, nothing
// else.
class Collector final : public RuleSink {
 public:
  void loopback() override {
    Rule r = permit(15);
    r.loopback = true;
    add(r, kConnect | kAccept, true, true);
  }
  void tunnelInterface(const TunnelDevice& d) override {
    Rule r = permit(14);
    r.ifLuid = d.id;
    add(r, kConnect | kAccept | kForward, true, true);
    Rule back = permit(14);
    back.arrivalLuid = d.id;
    add(back, kForward, true, true);
  }
  void dhcp() override {
    Rule v4 = permit(13);
    v4.protocol = IPPROTO_UDP;
    v4.localPort = 68;
    v4.remotePort = 67;
    add(v4, kConnect | kAccept, true, false);
    Rule v6 = permit(13);
    v6.protocol = IPPROTO_UDP;
    v6.localPort = 546;
    v6.remotePort = 547;
    add(v6, kConnect | kAccept, false, true);
  }
  void neighbourDiscovery() override {
    // Router solicitation/advertisement, neighbour solicitation/
    // advertisement and redirect: ICMPv6 types 133 to 137.
    Rule r = permit(12);
    r.protocol = IPPROTO_ICMPV6;
    r.icmpTypeFirst = 133;
    r.icmpTypeLast = 137;
    add(r, kConnect | kAccept, false, true);
  }
  void endpoint(const netlock::ResolvedEndpoint& e) override {
    Rule r = permit(11);
    r.remote = e.Prefix;
    r.remotePort = e.Port;
    if (e.Proto == netlock::ProtoUDP) r.protocol = IPPROTO_UDP;
    if (e.Proto == netlock::ProtoTCP) r.protocol = IPPROTO_TCP;
    if (e.Proto == netlock::ProtoESP) r.protocol = 50;
    if (!e.Proto.empty() || e.Port == 0) {
      add(r, kConnect, e.Prefix.addr.is4, !e.Prefix.addr.is4);
      return;
    }
    // A port without a protocol: TCP and UDP.
    for (const std::uint8_t proto : {std::uint8_t{IPPROTO_UDP}, std::uint8_t{IPPROTO_TCP}}) {
      r.protocol = proto;
      add(r, kConnect, e.Prefix.addr.is4, !e.Prefix.addr.is4);
    }
  }
  void dnsBlocked() override {
    for (const std::uint8_t proto : {std::uint8_t{IPPROTO_UDP}, std::uint8_t{IPPROTO_TCP}}) {
      Rule r;
      r.permit = false;
      r.weight = 10;
      r.protocol = proto;
      r.remotePort = 53;
      add(r, kConnect, true, true);
    }
  }
  void lan(const std::vector<base::IPPrefix>& prefixes) override {
    for (const auto& p : prefixes) {
      Rule r = permit(9);
      r.remote = p;
      add(r, kConnect | kAccept, p.addr.is4, !p.addr.is4);
    }
    for (const bool v4 : {true, false}) {
      Rule r = permit(9);
      for (const auto& p : prefixes) {
        if (p.addr.is4 == v4) r.sources.push_back(p);
      }
      if (r.sources.empty()) continue;
      r.destinations = r.sources;
      add(r, kForward, v4, !v4);
    }
  }

  std::vector<Rule> rules;

 private:
  static constexpr int kConnect = 1, kAccept = 2, kForward = 4;

  static Rule permit(std::uint8_t weight) {
    Rule r;
    r.permit = true;
    r.weight = weight;
    return r;
  }
  void add(Rule r, int layers, bool v4, bool v6) {
    const std::pair<int, Layer> order4[] = {
        {kConnect, Layer::ConnectV4}, {kAccept, Layer::AcceptV4}, {kForward, Layer::ForwardV4}};
    const std::pair<int, Layer> order6[] = {
        {kConnect, Layer::ConnectV6}, {kAccept, Layer::AcceptV6}, {kForward, Layer::ForwardV6}};
    for (const auto* order : {v4 ? order4 : nullptr, v6 ? order6 : nullptr}) {
      if (order == nullptr) continue;
      for (int i = 0; i < 3; ++i) {
        if ((layers & order[i].first) == 0) continue;
        r.layer = order[i].second;
        rules.push_back(r);
      }
    }
  }
};

}  // namespace

std::string Rule::str() const {
  std::string s = layerName(layer) + (permit ? " permit" : " block") + " w" + std::to_string(weight);
  if (loopback) s += " loopback";
  if (ifLuid) s += " if=" + std::to_string(*ifLuid);
  if (arrivalLuid) s += " from-if=" + std::to_string(*arrivalLuid);
  if (protocol != 0) s += " proto=" + std::to_string(protocol);
  if (remote) s += " remote=" + remote->str();
  if (localPort != 0) s += " lport=" + std::to_string(localPort);
  if (remotePort != 0) s += " rport=" + std::to_string(remotePort);
  if (icmpTypeLast != 0) s += " icmp=" + std::to_string(icmpTypeFirst) + "-" + std::to_string(icmpTypeLast);
  auto list = [](const std::vector<base::IPPrefix>& v) {
    std::string out;
    for (const auto& p : v) out += (out.empty() ? "" : ",") + p.str();
    return out;
  };
  if (!sources.empty()) s += " src=" + list(sources);
  if (!destinations.empty()) s += " dst=" + list(destinations);
  return s;
}

std::vector<Rule> RulesFor(const LockPlan& plan, const std::vector<TunnelDevice>& tunnels) {
  Collector c;
  EmitRules(plan, tunnels, c);
  for (const Layer l :
       {Layer::ConnectV4, Layer::AcceptV4, Layer::ForwardV4, Layer::ConnectV6, Layer::AcceptV6, Layer::ForwardV6}) {
    Rule block;
    block.layer = l;
    block.weight = WeightBlock;
    c.rules.push_back(block);
  }
  return std::move(c.rules);
}

namespace {

// The lock's firewall. A change is one transaction in the store the plan
// needs: the new filters go in under the other bank's keys before the old
// ones are deleted, so nothing is ever open. When the store changes (the
// lock became strict or stopped being strict), the new set is committed
// first and the old set removed after it: meanwhile both are in force, and
// a block in either is final.
class WfpFirewall final : public Firewall {
 public:
  explicit WfpFirewall(std::shared_ptr<Api> api) : api_(std::move(api)) {}

  base::Result<void> Apply(const LockPlan& plan) override {
    std::lock_guard lock(mu_);
    return applyLocked(plan, rulesFor(plan));
  }

  // The service asks every two seconds: the filters are rebuilt only when
  // the adapters or the plan give other ones.
  base::Result<void> Refresh(const LockPlan& plan) override {
    std::lock_guard lock(mu_);
    std::vector<Rule> rules = rulesFor(plan);
    if (applied_ && rules == last_ && store_ == storeFor(plan)) {
      if (cleanup_) removeOthersLocked();
      return base::ok();
    }
    return applyLocked(plan, std::move(rules));
  }

  base::Result<void> Remove() override {
    std::lock_guard lock(mu_);
    std::optional<base::Error> first;
    for (const Store s : {Store::Dynamic, Store::Persistent, Store::Earlier}) {
      if (auto r = removeStoreLocked(s); !r && !first) first = r.error();
    }
    if (first) return base::fail(base::wrap("remove filters", *first));
    store_.reset();
    count_ = 0;
    applied_ = false;
    cleanup_ = false;
    last_.clear();
    return base::ok();
  }

  // Every filter of the last Apply is there, and no other of its bank.
  base::Result<bool> Intact() override {
    std::lock_guard lock(mu_);
    if (!applied_ || !store_) return false;
    for (std::uint32_t i = 0; i <= count_; ++i) {
      auto has = api_->hasFilter({*store_, bank_, i});
      if (!has) return base::fail(base::wrap("check filters", has.error()));
      if (*has != (i < count_)) return false;
    }
    return true;
  }

 private:
  static Store storeFor(const LockPlan& plan) { return plan.Strict ? Store::Persistent : Store::Dynamic; }

  std::vector<Rule> rulesFor(const LockPlan& plan) {
    return RulesFor(plan, TunnelDevicesOf(plan, [this](std::string_view n) { return api_->tunnelAdapter(n); }));
  }

  base::Result<void> applyLocked(const LockPlan& plan, std::vector<Rule> rules) {
    if (rules.size() > kMaxFilters) return base::fail("too many filters");
    const Store target = storeFor(plan);
    const bool known = store_ == target;
    int bank = known ? 1 - bank_ : 0;
    if (!known) {
      // Filters of this store left by an earlier run (a strict lock across
      // a restart) stay in force until the new ones are in: the new ones
      // take the other bank.
      auto left = api_->hasFilter({target, 0, 0});
      if (!left) return base::fail(base::wrap("apply filters", left.error()));
      bank = *left ? 1 : 0;
    }
    if (auto r = api_->begin(target); !r) return base::fail(base::wrap("apply filters", r.error()));
    auto r = [&]() -> base::Result<void> {
      if (auto p = api_->addProvider(target); !p) return p;
      if (auto s = api_->addSubLayer(target); !s) return s;
      // Keys of the new bank that an earlier run left (there are none
      // unless both banks were in use) would refuse the new filters.
      if (!known) {
        if (auto d = deleteBankLocked(target, bank, 0); !d) return d;
      }
      for (std::uint32_t i = 0; i < rules.size(); ++i) {
        if (auto f = api_->addFilter(rules[i], {target, bank, i}); !f) {
          return base::fail(base::wrap("add filter " + rules[i].str(), f.error()));
        }
      }
      if (auto d = deleteBankLocked(target, 1 - bank, known ? count_ : 0); !d) return d;
      return api_->commit();
    }();
    if (!r) {
      api_->abort();
      return base::fail(base::wrap("apply filters", r.error()));
    }
    // The other stores go once the new set is in force: on a change of
    // strictness, and on the first apply of a run (what an earlier run or
    // version left).
    if (!known) cleanup_ = true;
    store_ = target;
    bank_ = bank;
    count_ = static_cast<std::uint32_t>(rules.size());
    applied_ = true;
    last_ = std::move(rules);
    if (cleanup_) removeOthersLocked();
    return base::ok();
  }

  // Leftovers only ever add blocks; one that cannot be removed now is tried
  // again at the next change or refresh.
  void removeOthersLocked() {
    bool failed = false;
    for (const Store s : {Store::Dynamic, Store::Persistent, Store::Earlier}) {
      if (s == store_) continue;
      failed |= !removeStoreLocked(s);
    }
    cleanup_ = failed;
  }

  base::Result<void> removeStoreLocked(Store s) {
    if (auto r = api_->begin(s); !r) return r;
    auto r = [&]() -> base::Result<void> {
      for (const int bank : {0, 1}) {
        if (s == Store::Earlier && bank == 1) continue;
        const std::uint32_t known = store_ == s && bank == bank_ ? count_ : 0;
        if (auto d = deleteBankLocked(s, bank, known); !d) return d;
      }
      if (auto d = api_->deleteSubLayer(s); !d) return d;
      if (auto d = api_->deleteProvider(s); !d) return d;
      return api_->commit();
    }();
    if (!r) api_->abort();
    return r;
  }

  // Deletes a bank's filters: the `known` ones, and past them every key in
  // sequence until a run of absent ones, so filters an earlier run left go
  // too.
  base::Result<void> deleteBankLocked(Store s, int bank, std::uint32_t known) {
    std::uint32_t misses = 0;
    for (std::uint32_t i = 0; i < kMaxFilters; ++i) {
      auto found = api_->deleteFilter({s, bank, i});
      if (!found) return base::fail(found.error());
      misses = *found ? 0 : misses + 1;
      if (i >= known && misses > kGapTolerance) break;
    }
    return base::ok();
  }

  std::mutex mu_;
  std::shared_ptr<Api> api_;
  std::optional<Store> store_;  // where the filters in force are, once applied
  int bank_ = 0;
  std::uint32_t count_ = 0;
  bool applied_ = false;
  bool cleanup_ = false;  // another store may still hold filters of ours
  std::vector<Rule> last_;
};

// ---- the real fwpuclnt calls ----

base::Error fwpError(std::string_view what, DWORD rc) {
  return base::Error(std::string(what) + ": " + base::win::errorText(rc));
}

GUID layerKey(Layer l) {
  switch (l) {
    case Layer::ConnectV4:
      return kLayerConnectV4;
    case Layer::ConnectV6:
      return kLayerConnectV6;
    case Layer::AcceptV4:
      return kLayerAcceptV4;
    case Layer::AcceptV6:
      return kLayerAcceptV6;
    case Layer::ForwardV4:
      return kLayerForwardV4;
    case Layer::ForwardV6:
      return kLayerForwardV6;
  }
  return kLayerConnectV4;
}

// WFP takes IPv4 addresses and masks as numbers in host byte order.
FWP_V4_ADDR_AND_MASK v4Mask(const base::IPPrefix& p) {
  const auto& b = p.addr.bytes;
  FWP_V4_ADDR_AND_MASK m{};
  m.mask = p.bits == 0 ? 0 : ~UINT32{0} << (32 - p.bits);
  m.addr = ((UINT32{b[0]} << 24) | (UINT32{b[1]} << 16) | (UINT32{b[2]} << 8) | UINT32{b[3]}) & m.mask;
  return m;
}

FWP_V6_ADDR_AND_MASK v6Mask(const base::IPPrefix& p) {
  FWP_V6_ADDR_AND_MASK m{};
  for (int i = 0; i < 16; ++i) {
    const int keep = std::clamp(p.bits - i * 8, 0, 8);
    m.addr[i] = static_cast<UINT8>(p.addr.bytes[i] & (keep == 0 ? 0 : 0xFF << (8 - keep)));
  }
  m.prefixLength = static_cast<UINT8>(p.bits);
  return m;
}

class RealApi final : public Api {
 public:
  explicit RealApi(const EngineCalls& calls) : c_(calls) {}
  ~RealApi() override {
    if (dynamic_ != nullptr) c_.engineClose(dynamic_);
    if (static_ != nullptr) c_.engineClose(static_);
  }

  base::Result<void> open() {
    for (const bool dyn : {true, false}) {
      FWPM_SESSION0 session{};
      session.displayData.name = const_cast<wchar_t*>(L"Telvix network lock");
      session.flags = dyn ? kSessionDynamic : 0;
      HANDLE h = nullptr;
      const DWORD rc = c_.engineOpen(nullptr, kAuthnWinNT, nullptr, &session, &h);
      if (rc != ERROR_SUCCESS) return base::fail(fwpError("open the filtering engine", rc));
      (dyn ? dynamic_ : static_) = h;
    }
    return base::ok();
  }

  base::Result<void> begin(Store store) override {
    active_ = store == Store::Dynamic ? dynamic_ : static_;
    const DWORD rc = c_.transactionBegin(active_, 0);
    if (rc != ERROR_SUCCESS) return base::fail(fwpError("begin transaction", rc));
    return base::ok();
  }
  base::Result<void> commit() override {
    const DWORD rc = c_.transactionCommit(active_);
    if (rc != ERROR_SUCCESS) return base::fail(fwpError("commit transaction", rc));
    return base::ok();
  }
  void abort() override { (void)c_.transactionAbort(active_); }

  base::Result<void> addProvider(Store store) override {
    FWPM_PROVIDER0 p{};
    p.providerKey = ProviderKey(store);
    p.displayData.name = const_cast<wchar_t*>(L"Telvix");
    p.displayData.description = const_cast<wchar_t*>(L"Telvix network lock");
    p.flags = store == Store::Persistent ? kObjectPersistent : 0;
    return tolerate(c_.providerAdd(active_, &p, nullptr), "add provider", FWP_E_ALREADY_EXISTS);
  }
  base::Result<void> addSubLayer(Store store) override {
    FWPM_SUBLAYER0 s{};
    s.subLayerKey = SubLayerKey(store);
    s.displayData.name = const_cast<wchar_t*>(L"Telvix network lock");
    s.flags = store == Store::Persistent ? kObjectPersistent : 0;
    GUID provider = ProviderKey(store);
    s.providerKey = &provider;
    // Above every other sublayer: our blocks are seen first. The two
    // stores are both in force only while one replaces the other.
    s.weight = store == Store::Persistent ? 0xFFFF : 0xFFFE;
    return tolerate(c_.subLayerAdd(active_, &s, nullptr), "add sublayer", FWP_E_ALREADY_EXISTS);
  }

  base::Result<void> addFilter(const Rule& rule, const FilterKey& key) override {
    std::vector<FWPM_FILTER_CONDITION0> conds;
    FWP_V4_ADDR_AND_MASK v4{};
    FWP_V6_ADDR_AND_MASK v6{};
    FWP_RANGE0 icmp{};
    UINT64 luid = 0;
    UINT64 arrival = 0;
    // Stable storage for address conditions: conds hold pointers into it.
    std::vector<FWP_V4_ADDR_AND_MASK> v4s;
    std::vector<FWP_V6_ADDR_AND_MASK> v6s;
    v4s.reserve(rule.sources.size() + rule.destinations.size());
    v6s.reserve(rule.sources.size() + rule.destinations.size());
    conds.reserve(8 + rule.sources.size() + rule.destinations.size());
    auto add = [&](const GUID& field, FWP_MATCH_TYPE match) -> FWP_CONDITION_VALUE0& {
      FWPM_FILTER_CONDITION0 c{};
      c.fieldKey = field;
      c.matchType = match;
      conds.push_back(c);
      return conds.back().conditionValue;
    };
    if (rule.loopback) {
      auto& v = add(kCondFlags, FWP_MATCH_FLAGS_ALL_SET);
      v.type = FWP_UINT32;
      v.uint32 = FWP_CONDITION_FLAG_IS_LOOPBACK;
    }
    const bool forward = rule.layer == Layer::ForwardV4 || rule.layer == Layer::ForwardV6;
    if (rule.ifLuid) {
      luid = *rule.ifLuid;
      auto& v = add(forward ? kCondForwardInterface : kCondLocalInterface, FWP_MATCH_EQUAL);
      v.type = FWP_UINT64;
      v.uint64 = &luid;
    }
    if (rule.arrivalLuid) {
      arrival = *rule.arrivalLuid;
      auto& v = add(kCondArrivalInterface, FWP_MATCH_EQUAL);
      v.type = FWP_UINT64;
      v.uint64 = &arrival;
    }
    // Conditions on one field are alternatives, on different fields all
    // must hold.
    for (const auto& [field, list] :
         {std::pair{kCondSourceAddress, &rule.sources}, std::pair{kCondDestinationAddress, &rule.destinations}}) {
      for (const base::IPPrefix& p : *list) {
        auto& v = add(field, FWP_MATCH_EQUAL);
        if (p.addr.is4) {
          v4s.push_back(v4Mask(p));
          v.type = FWP_V4_ADDR_MASK;
          v.v4AddrMask = &v4s.back();
        } else {
          v6s.push_back(v6Mask(p));
          v.type = FWP_V6_ADDR_MASK;
          v.v6AddrMask = &v6s.back();
        }
      }
    }
    if (rule.protocol != 0) {
      auto& v = add(kCondProtocol, FWP_MATCH_EQUAL);
      v.type = FWP_UINT8;
      v.uint8 = rule.protocol;
    }
    if (rule.remote) {
      const base::IPPrefix& p = *rule.remote;
      auto& v = add(kCondRemoteAddress, FWP_MATCH_EQUAL);
      if (p.addr.is4) {
        v4 = v4Mask(p);
        v.type = FWP_V4_ADDR_MASK;
        v.v4AddrMask = &v4;
      } else {
        v6 = v6Mask(p);
        v.type = FWP_V6_ADDR_MASK;
        v.v6AddrMask = &v6;
      }
    }
    if (rule.localPort != 0) {
      auto& v = add(kCondLocalPort, FWP_MATCH_EQUAL);
      v.type = FWP_UINT16;
      v.uint16 = rule.localPort;
    }
    if (rule.remotePort != 0) {
      auto& v = add(kCondRemotePort, FWP_MATCH_EQUAL);
      v.type = FWP_UINT16;
      v.uint16 = rule.remotePort;
    }
    if (rule.icmpTypeLast != 0) {
      icmp.valueLow.type = FWP_UINT16;
      icmp.valueLow.uint16 = rule.icmpTypeFirst;
      icmp.valueHigh.type = FWP_UINT16;
      icmp.valueHigh.uint16 = rule.icmpTypeLast;
      auto& v = add(kCondLocalPort, FWP_MATCH_RANGE);
      v.type = FWP_RANGE_TYPE;
      v.rangeValue = &icmp;
    }

    FWPM_FILTER0 f{};
    f.filterKey = FilterKeyGuid(key);
    f.displayData.name = const_cast<wchar_t*>(rule.permit ? L"Telvix lock permit" : L"Telvix lock block");
    f.flags = key.store == Store::Persistent ? kObjectPersistent : 0;
    GUID provider = ProviderKey(key.store);
    f.providerKey = &provider;
    f.layerKey = layerKey(rule.layer);
    f.subLayerKey = SubLayerKey(key.store);
    f.weight.type = FWP_UINT8;
    f.weight.uint8 = rule.weight;
    f.numFilterConditions = static_cast<UINT32>(conds.size());
    f.filterCondition = conds.empty() ? nullptr : conds.data();
    f.action.type = rule.permit ? FWP_ACTION_PERMIT : FWP_ACTION_BLOCK;
    UINT64 id = 0;
    const DWORD rc = c_.filterAdd(active_, &f, nullptr, &id);
    if (rc != ERROR_SUCCESS) return base::fail(fwpError("add filter", rc));
    return base::ok();
  }

  base::Result<bool> deleteFilter(const FilterKey& key) override {
    const GUID g = FilterKeyGuid(key);
    const DWORD rc = c_.filterDeleteByKey(active_, &g);
    if (rc == ERROR_SUCCESS) return true;
    if (rc == static_cast<DWORD>(FWP_E_FILTER_NOT_FOUND)) return false;
    return base::fail(fwpError("delete filter", rc));
  }

  base::Result<bool> hasFilter(const FilterKey& key) override {
    const GUID g = FilterKeyGuid(key);
    FWPM_FILTER0* f = nullptr;
    const DWORD rc = c_.filterGetByKey(static_, &g, &f);
    if (f != nullptr) c_.freeMemory(reinterpret_cast<void**>(&f));
    if (rc == ERROR_SUCCESS) return true;
    if (rc == static_cast<DWORD>(FWP_E_FILTER_NOT_FOUND)) return false;
    return base::fail(fwpError("look up filter", rc));
  }

  base::Result<void> deleteSubLayer(Store store) override {
    const GUID key = SubLayerKey(store);
    return tolerate(c_.subLayerDeleteByKey(active_, &key), "delete sublayer", FWP_E_SUBLAYER_NOT_FOUND);
  }
  base::Result<void> deleteProvider(Store store) override {
    const GUID key = ProviderKey(store);
    return tolerate(c_.providerDeleteByKey(active_, &key), "delete provider", FWP_E_PROVIDER_NOT_FOUND);
  }

  // Adapters by alias, the name Windows shows for them (a WireGuard
  // tunnel's name, "OpenVPN Wintun"); a hardware adapter is never a
  // tunnel, whatever its alias.
  std::optional<TunnelDevice> tunnelAdapter(std::string_view name) override {
    MIB_IF_TABLE2* table = nullptr;
    if (GetIfTable2(&table) != NO_ERROR || table == nullptr) return std::nullopt;
    const std::optional<std::uint32_t> index = ParseInterfaceIndexName(name);
    std::optional<TunnelDevice> out;
    for (ULONG i = 0; i < table->NumEntries && !out; ++i) {
      const MIB_IF_ROW2& row = table->Table[i];
      if (row.InterfaceAndOperStatusFlags.HardwareInterface) continue;
      const bool named = index ? row.InterfaceIndex == *index : base::equalFold(base::win::utf8(row.Alias), name);
      if (named) out = TunnelDevice{std::string(name), row.InterfaceLuid.Value};
    }
    FreeMibTable(table);
    return out;
  }

 private:
  static base::Result<void> tolerate(DWORD rc, std::string_view what, HRESULT fine) {
    if (rc == ERROR_SUCCESS || rc == static_cast<DWORD>(fine)) return base::ok();
    return base::fail(fwpError(what, rc));
  }

  EngineCalls c_;
  HANDLE dynamic_ = nullptr;
  HANDLE static_ = nullptr;
  HANDLE active_ = nullptr;
};

}  // namespace

std::string InterfaceIndexName(std::uint32_t index) {
  return "if" + std::to_string(index);
}

std::optional<std::uint32_t> ParseInterfaceIndexName(std::string_view name) {
  if (name.size() < 3 || name.size() > 12 || !name.starts_with("if")) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : name.substr(2)) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v == 0 || v > 0xFFFFFFFFull || name[2] == '0') return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

GUID ProviderKey(Store store) {
  if (store == Store::Earlier) return kEarlierProvider;
  GUID g = kProviderBase;
  g.Data4[7] = static_cast<unsigned char>(g.Data4[7] + storeByte(store));
  return g;
}

GUID SubLayerKey(Store store) {
  if (store == Store::Earlier) return kEarlierSubLayer;
  GUID g = kSubLayerBase;
  g.Data4[7] = static_cast<unsigned char>(g.Data4[7] + storeByte(store));
  return g;
}

GUID FilterKeyGuid(const FilterKey& key) {
  GUID g = kFilterBase;
  if (key.store == Store::Earlier) {
    g = kEarlierFilterBase;
  } else {
    g.Data4[2] = static_cast<unsigned char>(storeByte(key.store));
    g.Data4[3] = static_cast<unsigned char>(key.bank);
  }
  g.Data4[4] = static_cast<unsigned char>(key.index >> 24);
  g.Data4[5] = static_cast<unsigned char>(key.index >> 16);
  g.Data4[6] = static_cast<unsigned char>(key.index >> 8);
  g.Data4[7] = static_cast<unsigned char>(key.index);
  return g;
}

EngineCalls SystemEngineCalls() {
  EngineCalls c;
  c.engineOpen = &FwpmEngineOpen0;
  c.engineClose = &FwpmEngineClose0;
  c.transactionBegin = &FwpmTransactionBegin0;
  c.transactionCommit = &FwpmTransactionCommit0;
  c.transactionAbort = &FwpmTransactionAbort0;
  c.providerAdd = &FwpmProviderAdd0;
  c.providerDeleteByKey = &FwpmProviderDeleteByKey0;
  c.subLayerAdd = &FwpmSubLayerAdd0;
  c.subLayerDeleteByKey = &FwpmSubLayerDeleteByKey0;
  c.filterAdd = &FwpmFilterAdd0;
  c.filterDeleteByKey = &FwpmFilterDeleteByKey0;
  c.filterGetByKey = &FwpmFilterGetByKey0;
  c.freeMemory = &FwpmFreeMemory0;
  return c;
}

base::Result<std::shared_ptr<Api>> OpenApiWith(const EngineCalls& calls) {
  auto api = std::make_shared<RealApi>(calls);
  if (auto r = api->open(); !r) return base::fail(r.error());
  return std::shared_ptr<Api>(std::move(api));
}

base::Result<std::shared_ptr<Api>> OpenApi() {
  return OpenApiWith(SystemEngineCalls());
}

std::shared_ptr<Firewall> NewFirewall(std::shared_ptr<Api> api) {
  return std::make_shared<WfpFirewall>(std::move(api));
}

}  // namespace helperd::wfp

namespace helperd {

base::Result<std::shared_ptr<Firewall>> NewPlatformFirewall() {
  auto api = wfp::OpenApi();
  if (!api) return base::fail(api.error());
  return wfp::NewFirewall(std::move(*api));
}

// Windows has no change notification for another's deletion of our
// filters that we rely on here; the service's once-a-second Intact check
// puts them back instead.
base::Result<void> WatchFirewall(const base::Context&, const std::function<void()>&) {
  return base::fail("filter changes are not watched on Windows");
}

}  // namespace helperd
