// The lock's rules as the filtering engine receives them: the real
// translation into FWPM_FILTER0 structures and their conditions, run
// against a stand-in for fwpuclnt that records what it is handed. Layer
// and field keys are spelled here in their documented text form, and
// addresses as the numbers the engine reads (IPv4 in host byte order).
#include "helperd/wfp_engine_win.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/text.h"
#include "base/win.h"

namespace helperd::wfp {
namespace {

// Documented flag values MinGW's headers leave out: a dynamic session, and
// a persistent provider, sublayer or filter.
constexpr UINT32 kSessionFlagDynamic = 0x1;
// Same number as kSessionFlagDynamic but the opposite meaning, and read from an object's flags
// rather than the session's; persistence() sets the two against each other.
constexpr UINT32 kFlagPersistent = 0x1;

// StringFromGUID2 writes braces and upper-case hex; lower-casing makes the text match the keys of
// kNames.
std::string guidText(const GUID& g) {
  wchar_t buf[64];
  if (StringFromGUID2(g, buf, 64) == 0) return "?";
  return base::asciiLower(base::win::utf8(buf));
}

// What the documentation calls each key the lock uses.
const std::map<std::string, std::string> kNames = {
    {"{c38d57d1-05a7-4c33-904f-7fbceee60e82}", "connect/v4"}, {"{4a72393b-319f-44bc-84c3-ba54dcb3b6b4}", "connect/v6"},
    {"{e1cd9fe7-f4b5-4273-96c0-592e487b8650}", "accept/v4"},  {"{a3b42c97-9f04-4672-b87e-cee9c483257f}", "accept/v6"},
    {"{a82acc24-4ee1-4ee1-b465-fd1d25cb10a4}", "forward/v4"}, {"{7b964818-19c7-493a-b71f-832c3684d28c}", "forward/v6"},
    {"{632ce23b-5167-435c-86d7-e903684aa80c}", "flags"},      {"{b235ae9a-1d64-49b8-a44c-5ff3d9095045}", "remote"},
    {"{3971ef2b-623e-4f9a-8cb1-6e79b806b9a7}", "proto"},      {"{0c1ba1af-5765-453f-af22-a8f791ac775b}", "lport"},
    {"{c35a604d-d22b-4e1a-91b4-68f674ee674b}", "rport"},      {"{4cd62a49-59c3-4969-b7f3-bda5d32890a4}", "local-if"},
    {"{1076b8a5-6323-4c5e-9810-e8d3fc9e6136}", "forward-if"}, {"{618a9b6d-386b-4136-ad6e-b51587cfb1cd}", "arrival-if"},
    {"{ae96897e-2e94-4bc9-b313-b27ee80e574d}", "src"},        {"{2d79133b-b390-45c6-8699-acaceaafed33}", "dst"},
};

// A key missing from kNames comes back as "unknown{...}", which the tests search for, so a new
// layer or field needs an entry there first.
std::string nameOf(const GUID& g) {
  const std::string t = guidText(g);
  auto it = kNames.find(t);
  return it == kNames.end() ? "unknown" + t : it->second;
}

// Pads with zeros to at least `digits` and never cuts: hex(42, 16) gives 000000000000002a.
std::string hex(std::uint64_t v, int digits) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*llx", digits, static_cast<unsigned long long>(v));
  return buf;
}

// The type tag decides which union member may be read. It is printed too, so a value of the wrong
// width fails the comparison: a protocol sent as 16 bits would read u16:17, not u8:17.
std::string valueText(const FWP_CONDITION_VALUE0& v) {
  switch (v.type) {
    case FWP_UINT8:
      return "u8:" + std::to_string(v.uint8);
    case FWP_UINT16:
      return "u16:" + std::to_string(v.uint16);
    case FWP_UINT32:
      return "u32:" + std::to_string(v.uint32);
    case FWP_UINT64:
      // Unlike the narrower integers, a 64-bit value is held by pointer; it is turned into text
      // during the call, so no pointer is kept.
      return "u64:" + hex(*v.uint64, 16);
    case FWP_V4_ADDR_MASK:
      return "v4:" + hex(v.v4AddrMask->addr, 8) + "/" + hex(v.v4AddrMask->mask, 8);
    case FWP_V6_ADDR_MASK: {
      std::string s = "v6:";
      for (const UINT8 b : v.v6AddrMask->addr) s += hex(b, 2);
      return s + "/" + std::to_string(v.v6AddrMask->prefixLength);
    }
    case FWP_RANGE_TYPE: {
      // Each bound carries its own type; only 16-bit ones are spelled out, and another type shows
      // as its number.
      auto one = [](const FWP_VALUE0& x) {
        return x.type == FWP_UINT16 ? "u16:" + std::to_string(x.uint16) : "type" + std::to_string(x.type);
      };
      return "range:" + one(v.rangeValue->valueLow) + "-" + one(v.rangeValue->valueHigh);
    }
    default:
      return "type" + std::to_string(v.type);
  }
}

// The blanks belong to the text: "=" sits tight as in proto=u8:17, the others read as words, as in
// "flags has u32:1".
std::string matchText(FWP_MATCH_TYPE m) {
  return m == FWP_MATCH_EQUAL ? "=" : m == FWP_MATCH_RANGE ? " in " : m == FWP_MATCH_FLAGS_ALL_SET ? " has " : "?";
}

// The engine stand-in: sessions, objects by key, and every filter as text.
struct Engine {
  // By session handle: whether it was opened as dynamic.
  std::map<HANDLE, bool> sessionDynamic;
  // Keys of the filters present now; adds, deletes and lookups all work on this set.
  std::set<std::string> filterKeys;
  // Only grows: a delete takes the key out of filterKeys but leaves the line here.
  std::vector<std::string> filters;  // one line each, in the order added
  std::vector<std::string> objects;  // providers and sublayers
} gEngine;

// Handles are numbered from the count of known sessions, so the first is 1 and not null.
DWORD WINAPI fakeOpen(const wchar_t*, UINT32, SEC_WINNT_AUTH_IDENTITY_W*, const FWPM_SESSION0* s, HANDLE* h) {
  *h = reinterpret_cast<HANDLE>(gEngine.sessionDynamic.size() + 1);
  gEngine.sessionDynamic[*h] = (s->flags & kSessionFlagDynamic) != 0;
  return ERROR_SUCCESS;
}
// Stands in for close, commit and abort alike, so an abort undoes nothing: what was added stays
// recorded.
DWORD WINAPI fakeHandleOnly(HANDLE) {
  return ERROR_SUCCESS;
}
DWORD WINAPI fakeBegin(HANDLE, UINT32) {
  return ERROR_SUCCESS;
}
// An object fits when exactly one of the two holds: it is persistent, or its session is dynamic.
// Both or neither adds the warning, which then breaks the text the tests compare. A handle that
// was never opened counts as not dynamic.
std::string persistence(HANDLE h, UINT32 flags) {
  const bool persistent = (flags & kFlagPersistent) != 0;
  return std::string(persistent ? "persistent" : "dynamic") +
         (persistent == gEngine.sessionDynamic[h] ? " IN THE WRONG SESSION" : "");
}
DWORD WINAPI fakeProviderAdd(HANDLE h, const FWPM_PROVIDER0* p, PSECURITY_DESCRIPTOR) {
  gEngine.objects.push_back("provider " + guidText(p->providerKey) + " " + persistence(h, p->flags));
  return ERROR_SUCCESS;
}
DWORD WINAPI fakeSubLayerAdd(HANDLE h, const FWPM_SUBLAYER0* s, PSECURITY_DESCRIPTOR) {
  gEngine.objects.push_back("sublayer " + guidText(s->subLayerKey) + " of " + guidText(*s->providerKey) + " " +
                            persistence(h, s->flags) + " weight " + std::to_string(s->weight));
  return ERROR_SUCCESS;
}
// The count erased tells a deleted key from an absent one, which gets the engine's not-found code.
DWORD WINAPI fakeDeleteByKey(HANDLE, const GUID* key) {
  return gEngine.filterKeys.erase(guidText(*key)) > 0 ? ERROR_SUCCESS : static_cast<DWORD>(FWP_E_FILTER_NOT_FOUND);
}
// Succeeds whether or not the object exists, and leaves gEngine.objects as it was.
DWORD WINAPI fakeObjectDelete(HANDLE, const GUID*) {
  return ERROR_SUCCESS;
}
// The one filter returned for every key that is found: a lookup here answers only whether the key
// exists, not what the filter holds.
FWPM_FILTER0 gFound{};
DWORD WINAPI fakeGetByKey(HANDLE, const GUID* key, FWPM_FILTER0** out) {
  if (!gEngine.filterKeys.contains(guidText(*key))) return static_cast<DWORD>(FWP_E_FILTER_NOT_FOUND);
  *out = &gFound;
  return ERROR_SUCCESS;
}
// Clears the caller's pointer but releases nothing, since gFound is static.
void WINAPI fakeFree(void** p) {
  *p = nullptr;
}
// Writes the filter as layer, action, weight, conditions in the order given, then its store in
// brackets. Anything unexpected becomes a "?" or a type number, so it shows up as a text mismatch.
DWORD WINAPI fakeFilterAdd(HANDLE h, const FWPM_FILTER0* f, PSECURITY_DESCRIPTOR, UINT64* id) {
  std::string line = nameOf(f->layerKey);
  line += f->action.type == FWP_ACTION_PERMIT ? " permit" : f->action.type == FWP_ACTION_BLOCK ? " block" : " ?";
  line += f->weight.type == FWP_UINT8 ? " w" + std::to_string(f->weight.uint8) : " weight?";
  for (UINT32 i = 0; i < f->numFilterConditions; ++i) {
    const auto& c = f->filterCondition[i];
    line += " " + nameOf(c.fieldKey) + matchText(c.matchType) + valueText(c.conditionValue);
  }
  line += " [" + persistence(h, f->flags) + ", sublayer " + guidText(f->subLayerKey) + ", provider " +
          (f->providerKey == nullptr ? std::string("none") : guidText(*f->providerKey)) + "]";
  gEngine.filters.push_back(line);
  gEngine.filterKeys.insert(guidText(f->filterKey));
  *id = gEngine.filters.size();
  return ERROR_SUCCESS;
}

// All these functions share gEngine, so a test resets it before opening an api with them.
EngineCalls fakeCalls() {
  EngineCalls c;
  c.engineOpen = fakeOpen;
  c.engineClose = fakeHandleOnly;
  c.transactionBegin = fakeBegin;
  c.transactionCommit = fakeHandleOnly;
  c.transactionAbort = fakeHandleOnly;
  c.providerAdd = fakeProviderAdd;
  c.providerDeleteByKey = fakeObjectDelete;
  c.subLayerAdd = fakeSubLayerAdd;
  c.subLayerDeleteByKey = fakeObjectDelete;
  c.filterAdd = fakeFilterAdd;
  c.filterDeleteByKey = fakeDeleteByKey;
  c.filterGetByKey = fakeGetByKey;
  c.freeMemory = fakeFree;
  return c;
}

// ASSERT_TRUE cannot be used in a function that returns a value, so a bad text is reported and an
// empty prefix returned.
base::IPPrefix prefix(const char* text) {
  auto p = base::parseIPPrefix(text);
  EXPECT_TRUE(p) << text;
  return p ? *p : base::IPPrefix{};
}

// One rule of each shape the lock makes, and the filter the engine gets.
TEST(WfpEngineCalls, RulesReachTheEngineAsDocumented) {
  // Has to come before the api is opened, or the reset could wipe the record of a session already
  // open.
  gEngine = {};
  auto api = OpenApiWith(fakeCalls());
  ASSERT_TRUE(api) << api.error().message();
  const std::string sub = " [dynamic, sublayer " + guidText(SubLayerKey(Store::Dynamic)) + ", provider " +
                          guidText(ProviderKey(Store::Dynamic)) + "]";
  // Fields left at their defaults must produce no condition; the wanted texts list only what a
  // case sets.
  auto rule = [](Layer l, bool permit, std::uint8_t weight) {
    Rule r;
    r.layer = l;
    r.permit = permit;
    r.weight = weight;
    return r;
  };
  struct Case {
    const char* name;
    Rule rule;
    std::string want;
  };
  std::vector<Case> cases;
  {
    Rule r = rule(Layer::ConnectV4, true, 11);
    r.remote = prefix("198.51.100.7/32");
    r.protocol = 17;
    r.remotePort = 1194;
    cases.push_back({"IPv4 server: the address as a number in host order", r,
                     "connect/v4 permit w11 proto=u8:17 remote=v4:c6336407/ffffffff rport=u16:1194"});
  }
  {
    Rule r = rule(Layer::ConnectV4, true, 11);
    // The last byte, 77 or 4d, must become 00 under the mask ffffff00. No port is set, so no rport
    // appears.
    r.remote = prefix("203.0.113.77/24");
    r.protocol = 50;
    cases.push_back(
        {"IPv4 prefix: host bits cleared", r, "connect/v4 permit w11 proto=u8:50 remote=v4:cb007100/ffffff00"});
  }
  {
    Rule r = rule(Layer::ConnectV4, true, 9);
    // The mask must come out as 0; shifting a 32-bit value by 32 to get it would be undefined in
    // C++.
    r.remote = prefix("0.0.0.0/0");
    cases.push_back({"IPv4 everything", r, "connect/v4 permit w9 remote=v4:00000000/00000000"});
  }
  {
    Rule r = rule(Layer::ConnectV6, true, 11);
    r.remote = prefix("2001:db8:1:2::5/64");
    r.protocol = 6;
    r.remotePort = 443;
    cases.push_back({"IPv6 prefix: bytes in order, host bits cleared", r,
                     "connect/v6 permit w11 proto=u8:6 remote=v6:20010db8000100020000000000000000/64 rport=u16:443"});
  }
  {
    Rule r = rule(Layer::AcceptV6, true, 12);
    r.protocol = 58;
    // Both ends belong to the range, and the bounds are 16 bits wide because the field is a port.
    r.icmpTypeFirst = 133;
    r.icmpTypeLast = 137;
    cases.push_back({"neighbour discovery: ICMP types as a range of the local port field", r,
                     "accept/v6 permit w12 proto=u8:58 lport in range:u16:133-u16:137"});
  }
  {
    Rule r = rule(Layer::AcceptV4, true, 13);
    r.protocol = 17;
    r.localPort = 68;
    r.remotePort = 67;
    cases.push_back({"DHCP", r, "accept/v4 permit w13 proto=u8:17 lport=u16:68 rport=u16:67"});
  }
  {
    Rule r = rule(Layer::ConnectV4, true, 15);
    // Matched as a flag that must be set, not by equality, so traffic carrying further flags still
    // matches.
    r.loopback = true;
    cases.push_back({"loopback", r, "connect/v4 permit w15 flags has u32:1"});
  }
  {
    Rule r = rule(Layer::ConnectV6, true, 14);
    // Every byte differs, so a cut or swapped half would show.
    r.ifLuid = 0x1122334455667788ull;
    cases.push_back({"tunnel adapter", r, "connect/v6 permit w14 local-if=u64:1122334455667788"});
  }
  {
    Rule r = rule(Layer::ForwardV4, true, 14);
    // The same ifLuid becomes forward-if at a forward layer, where the connect layer above has
    // local-if.
    r.ifLuid = 42;
    cases.push_back({"into a tunnel, forwarded", r, "forward/v4 permit w14 forward-if=u64:000000000000002a"});
  }
  {
    Rule r = rule(Layer::ForwardV6, true, 14);
    r.arrivalLuid = 42;
    cases.push_back({"out of a tunnel, forwarded", r, "forward/v6 permit w14 arrival-if=u64:000000000000002a"});
  }
  {
    Rule r = rule(Layer::ForwardV4, true, 9);
    // Conditions on the same field are alternatives and different fields must all match: either
    // source, together with either destination.
    r.sources = {prefix("10.0.0.0/8"), prefix("192.168.0.0/16")};
    r.destinations = r.sources;
    cases.push_back({"guests, LAN to LAN", r,
                     "forward/v4 permit w9 src=v4:0a000000/ff000000 src=v4:c0a80000/ffff0000 "
                     "dst=v4:0a000000/ff000000 dst=v4:c0a80000/ffff0000"});
  }
  {
    // Weight 10 lies between the endpoint permits at 11 and the LAN permits at 9, so a LAN permit
    // does not let DNS through.
    Rule r = rule(Layer::ConnectV6, false, 10);
    r.protocol = 17;
    r.remotePort = 53;
    cases.push_back({"DNS elsewhere blocked", r, "connect/v6 block w10 proto=u8:17 rport=u16:53"});
  }
  // No conditions at all: it matches whatever no heavier filter decided.
  cases.push_back({"the block of a layer", rule(Layer::AcceptV4, false, 0), "accept/v4 block w0"});
  ASSERT_TRUE((*api)->begin(Store::Dynamic));
  ASSERT_TRUE((*api)->addProvider(Store::Dynamic));
  ASSERT_TRUE((*api)->addSubLayer(Store::Dynamic));
  for (std::uint32_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Stops the test on failure, as back() would otherwise give the previous case's line, or be
    // undefined on an empty list. The index i gives each filter its own key.
    ASSERT_TRUE((*api)->addFilter(cases[i].rule, {Store::Dynamic, 0, i}));
    EXPECT_EQ(gEngine.filters.back(), cases[i].want + sub);
  }
  ASSERT_TRUE((*api)->commit());
}

// A whole lock through the firewall: the provider and sublayer of the
// store the lock needs, in the session of that store, and every filter in
// them; a strict one in the persistent ones only.
TEST(WfpEngineCalls, EachLockLivesInTheObjectsOfItsStore) {
  for (const bool strict : {false, true}) {
    SCOPED_TRACE(strict);
    // Each pass starts empty, so the exact comparison of objects below sees one lock only.
    gEngine = {};
    auto api = OpenApiWith(fakeCalls());
    ASSERT_TRUE(api) << api.error().message();
    auto fw = NewFirewall(*api);
    LockPlan plan;
    plan.Strict = strict;
    // Brings in the LAN rules as well, so more kinds of condition pass through the translation.
    plan.AllowLAN = true;
    ASSERT_TRUE(fw->Apply(plan));
    const Store store = strict ? Store::Persistent : Store::Dynamic;
    const std::string kind = strict ? "persistent" : "dynamic";
    // Compares the whole list: exactly one provider, then one sublayer. The strict sublayer has
    // the highest 16-bit weight, the other one less, so they never tie.
    EXPECT_EQ(gEngine.objects, (std::vector<std::string>{"provider " + guidText(ProviderKey(store)) + " " + kind,
                                                         "sublayer " + guidText(SubLayerKey(store)) + " of " +
                                                             guidText(ProviderKey(store)) + " " + kind + " weight " +
                                                             (strict ? "65535" : "65534")}));
    // Without this the loop below could pass by checking nothing.
    ASSERT_FALSE(gEngine.filters.empty());
    const std::string where =
        " [" + kind + ", sublayer " + guidText(SubLayerKey(store)) + ", provider " + guidText(ProviderKey(store)) + "]";
    for (const auto& f : gEngine.filters) {
      // Also catches a filter in the wrong session, since that warning would stand between the
      // kind and the sublayer.
      EXPECT_TRUE(f.ends_with(where)) << f;
      EXPECT_FALSE(f.starts_with("unknown")) << f;
      EXPECT_EQ(f.find("unknown"), std::string::npos) << f;
    }
    EXPECT_NE(ProviderKey(Store::Dynamic), ProviderKey(Store::Persistent));
    EXPECT_NE(SubLayerKey(Store::Dynamic), SubLayerKey(Store::Persistent));
    // Answered from filterKeys through fakeGetByKey, so it depends on the keys left after Apply,
    // not on the recorded lines.
    EXPECT_TRUE(*fw->Intact());
  }
}

}  // namespace
}  // namespace helperd::wfp
