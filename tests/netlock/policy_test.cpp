/*
 * Tests how a lock policy is checked, turned into address prefixes and written as JSON. Validate
 * takes the entries as they stand, while Resolve turns each host into prefixes and calls a lookup
 * function for names. The Resolve cases pass their own lambda as that lookup, which fixes the
 * answers and keeps them off the network; two further cases call systemLookup directly. The JSON
 * cases compare exact text first and then decode what was encoded, so key order and lossless
 * reading are covered separately.
 */
#include "netlock/policy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "netlock/json.h"

namespace netlock {
namespace {

// Gives an address in the raw form a lookup answers with: the first 4 bytes of the array for IPv4,
// otherwise the whole array. Text that does not parse gives an empty vector.
IPBytes bytesOf(std::string_view text) {
  auto a = base::parseIPAddr(text);
  if (!a) return {};
  return a->is4 ? IPBytes(a->bytes.begin(), a->bytes.begin() + 4) : IPBytes(a->bytes.begin(), a->bytes.end());
}

TEST(PolicyValidate, ChecksCountAndEachEndpoint) {
  Policy p;
  p.Endpoints = {{"192.0.2.1", 0, ""}, {"vpn.example.com", 443, "tcp"}, {"10.0.0.0/8", 0, "esp"}};
  EXPECT_TRUE(p.Validate().has_value());

  // The index in the message counts from zero, so the fourth entry is reported as endpoint 3.
  p.Endpoints.push_back({"ok.example", 1, "icmp"});
  auto bad = p.Validate();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "endpoint 3 (ok.example): invalid protocol \"icmp\"");

  // A host of blanks counts as empty, but the message shows it as it was given, with both spaces.
  p.Endpoints = {{"  ", 0, ""}};
  EXPECT_EQ(p.Validate().error().message(), "endpoint 0 (  ): host cannot be empty");

  // Each of the 257 entries is valid by itself, so only the count, one over the limit, can cause
  // the error.
  p.Endpoints.assign(257, Endpoint{"192.0.2.1", 0, ""});
  EXPECT_EQ(p.Validate().error().message(), "too many endpoints: 257 (max 256)");
}

TEST(PolicyValidate, ProtocolMustBeLowerCase) {
  Policy p;
  p.Endpoints = {{"192.0.2.1", 0, "UDP"}};
  EXPECT_EQ(p.Validate().error().message(), "endpoint 0 (192.0.2.1): invalid protocol \"UDP\"");
}

TEST(PolicyResolve, TurnsEveryKindOfHostIntoPrefixes) {
  Policy p;
  p.AllowLAN = true;
  p.Strict = true;
  // One entry for each form a host can take: a prefix, an address with blanks around it, an
  // address with a zone, an empty host, a name and an IPv4-mapped address.
  p.Endpoints = {
      {"10.1.2.3/8", 0, "udp"},         {" 192.0.2.9 ", 443, "tcp"}, {"fe80::1%eth0", 0, ""}, {"", 0, ""},
      {"vpn.example.com", 1194, "udp"}, {"::ffff:192.0.2.4", 0, ""},
  };
  // Only one endpoint is a name, so the lookup runs once and this vector needs no lock.
  std::vector<std::string> asked;
  auto lookup = [&](const base::Context&, std::string_view network,
                    std::string_view host) -> base::Result<std::vector<IPBytes>> {
    asked.push_back(std::string(network) + " " + std::string(host));
    // The four answers test the filtering: the mapped address must become plain IPv4, and the one
    // of three bytes is no address and must be dropped, which leaves three prefixes for the name.
    return std::vector<IPBytes>{bytesOf("::ffff:203.0.113.5"), bytesOf("2001:db8::7"), IPBytes{1, 2, 3},
                                bytesOf("198.51.100.1")};
  };
  auto r = p.Resolve(base::Context::background(), lookup);
  ASSERT_FALSE(r.error.has_value());
  EXPECT_EQ(asked, std::vector<std::string>{"ip vpn.example.com"});
  EXPECT_TRUE(r.policy.AllowLAN);
  EXPECT_FALSE(r.policy.AllowDNS);
  EXPECT_TRUE(r.policy.Strict);
  std::vector<std::string> got;
  for (const auto& e : r.policy.Endpoints) {
    got.push_back(e.Prefix.str() + " " + std::to_string(e.Port) + " " + e.Proto);
  }
  // The result follows the order of the endpoints, and all addresses of a name take its place with
  // its port and protocol. The zone is gone from fe80::1 and the empty host gives no entry. A
  // mapped address written as a host stays IPv6 with /128, unlike a mapped one that came from the
  // lookup.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "10.1.2.3/8 0 udp",
                     "192.0.2.9/32 443 tcp",
                     "fe80::1/128 0 ",
                     "203.0.113.5/32 1194 udp",
                     "2001:db8::7/128 1194 udp",
                     "198.51.100.1/32 1194 udp",
                     "::ffff:192.0.2.4/128 0 ",
                 }));
}

// A name that does not resolve drops only its own entry: the VPN servers
// after an unresolvable allow-list name keep their exception.
TEST(PolicyResolve, AFailedLookupDropsOnlyItsOwnEntry) {
  Policy p;
  p.Endpoints = {{"down.example", 0, ""}, {"192.0.2.1", 0, ""}, {"vpn.example", 1194, "udp"}, {"gone.example", 0, ""}};
  const base::Error cause("no such host");
  auto r = p.Resolve(
      base::Context::background(),
      [&](const base::Context&, std::string_view, std::string_view host) -> base::Result<std::vector<IPBytes>> {
        if (host == "vpn.example") return std::vector<IPBytes>{{203, 0, 113, 1}};
        return base::fail(cause);
      });
  ASSERT_TRUE(r.error.has_value());
  // One error is returned although two names fail. It belongs to down.example, the first of them
  // in the list, and wraps the lookup's own error so that base::is still finds it; r.failed names
  // both.
  EXPECT_EQ(r.error->message(), "resolve \"down.example\": no such host");
  EXPECT_TRUE(base::is(*r.error, cause));
  EXPECT_EQ(r.failed, (std::vector<std::string>{"down.example", "gone.example"}));
  std::vector<std::string> got;
  for (const auto& e : r.policy.Endpoints) got.push_back(e.Prefix.str() + " " + std::to_string(e.Port));
  EXPECT_EQ(got, (std::vector<std::string>{"192.0.2.1/32 0", "203.0.113.1/32 1194"}));
}

// Names are looked up side by side: one resolver that hangs until the
// deadline costs the others nothing.
TEST(PolicyResolve, LookupsRunSideBySide) {
  Policy p;
  for (int i = 0; i < 20; ++i) p.Endpoints.push_back({"h" + std::to_string(i) + ".example", 0, ""});
  // The lookup is called from several threads at once, so both counters must be atomic.
  std::atomic<int> inFlight{0}, most{0};
  auto r =
      p.Resolve(base::Context::background(),
                [&](const base::Context&, std::string_view, std::string_view) -> base::Result<std::vector<IPBytes>> {
                  const int now = ++inFlight;
                  // Raises most to now unless it is already as high. A failed exchange reloads m
                  // with the current value, so the loop ends once the store succeeds or another
                  // thread has recorded at least as many.
                  for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
                  }
                  // Holds each call open long enough for others to start. Without the pause, calls
                  // on different threads could finish one after another and most would stay at 1.
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
                  --inFlight;
                  return std::vector<IPBytes>{{192, 0, 2, 1}};
                });
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.policy.Endpoints.size(), 20u);
  // Only an overlap is required, not a number, because how many of the 20 calls meet depends on
  // scheduling.
  EXPECT_GT(most.load(), 1);
}

TEST(PolicyResolve, SystemLookupHonoursAnEndedContext) {
  auto ctx = base::Context::background().withCancel();
  // The context ends before the lookup starts, so the call must report the cancellation even for a
  // name as easy to find as localhost.
  ctx.cancel();
  auto r = systemLookup(ctx, "ip", "localhost");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::is(r.error(), base::ErrCanceled));
}

TEST(PolicyResolve, SystemLookupFindsLocalhost) {
  // The deadline keeps a stuck system resolver from hanging the test run.
  auto r = systemLookup(base::Context::background().withTimeout(std::chrono::seconds(20)), "ip", "localhost");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_FALSE(r->empty());
}

TEST(PrefixTables, HoldTheFixedPrefixesInOrder) {
  // Turns a table into text so that a mismatch prints readable prefixes. Comparing whole vectors
  // also fails on a changed order or an extra entry.
  auto texts = [](const std::vector<base::IPPrefix>& t) {
    std::vector<std::string> out;
    for (const auto& p : t) out.push_back(p.str());
    return out;
  };
  EXPECT_EQ(texts(LocalNetworksV4()),
            (std::vector<std::string>{"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16", "224.0.0.0/4",
                                      "255.255.255.255/32"}));
  EXPECT_EQ(texts(LocalNetworksV6()), (std::vector<std::string>{"fc00::/7", "fe80::/10", "ff00::/8"}));
  EXPECT_EQ(texts(LoopbackPrefixes()), (std::vector<std::string>{"127.0.0.0/8", "::1/128"}));
}

TEST(PolicyJson, KeyOrderAndOmissions) {
  Policy empty;
  // The three switches are written even when false, while an empty endpoint list is left out.
  // Within an endpoint, port 0 and an empty proto are left out too.
  EXPECT_EQ(EncodePolicy(empty), R"({"allowLAN":false,"allowDNS":false,"strict":false})");

  Policy p;
  p.Endpoints = {{"192.0.2.1", 0, ""}, {"vpn.example.com", 443, "tcp"}};
  p.AllowDNS = true;
  EXPECT_EQ(EncodePolicy(p),
            R"({"endpoints":[{"host":"192.0.2.1"},{"host":"vpn.example.com","port":443,"proto":"tcp"}],)"
            R"("allowLAN":false,"allowDNS":true,"strict":false})");

  ResolvedPolicy rp;
  rp.Endpoints = {{*base::parseIPPrefix("10.0.0.0/8"), 53, "udp"}};
  EXPECT_EQ(
      EncodeResolvedPolicy(rp),
      R"({"endpoints":[{"prefix":"10.0.0.0/8","port":53,"proto":"udp"}],"allowLAN":false,"allowDNS":false,"strict":false})");

  ProfileState s{"Office", true, false, {}};
  EXPECT_EQ(EncodeProfileState(s), R"({"profile":"Office","connected":true})");
  // Stopped and the endpoints were absent above while false and empty; once set, they follow
  // connected in this order.
  s.Stopped = true;
  s.Endpoints = {{"192.0.2.1", 1194, "udp"}};
  EXPECT_EQ(
      EncodeProfileState(s),
      R"({"profile":"Office","connected":true,"stopped":true,"endpoints":[{"host":"192.0.2.1","port":1194,"proto":"udp"}]})");
}

TEST(PolicyJson, RoundTripsAndMatchesNamesIgnoringCase) {
  Policy p;
  // The zone must survive here, since the policy stores the host as text; only Resolve drops it.
  p.Endpoints = {{"fe80::1%eth0", 0, ""}, {"vpn.example.com", 443, "tcp"}};
  p.AllowLAN = true;
  p.Strict = true;
  auto back = DecodePolicy(EncodePolicy(p));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, p);

  // Key names match in any case, and the unknown key extra is skipped unless strict decoding is
  // asked for, as in the next case.
  auto folded = DecodePolicy(R"({"ENDPOINTS":[{"Host":"a.example","PORT":1}],"allowlan":true,"extra":1})");
  ASSERT_TRUE(folded.has_value()) << folded.error().message();
  EXPECT_EQ(folded->Endpoints, (std::vector<Endpoint>{{"a.example", 1, ""}}));
  EXPECT_TRUE(folded->AllowLAN);

  auto strict = DecodePolicy(R"({"endpoints":[{"host":"a.example","zone":"x"}]})", {.strict = true});
  ASSERT_FALSE(strict.has_value());
  EXPECT_NE(strict.error().message().find("unknown field \"zone\""), std::string::npos) << strict.error().message();

  // Three refusals: a port one above 65535, text where a boolean belongs, and a second value after
  // the first.
  EXPECT_FALSE(DecodePolicy(R"({"endpoints":[{"host":"a","port":65536}]})").has_value());
  EXPECT_FALSE(DecodePolicy(R"({"allowLAN":"yes"})").has_value());
  EXPECT_FALSE(DecodePolicy(R"({} {})").has_value());

  ResolvedPolicy rp;
  rp.Endpoints = {{*base::parseIPPrefix("2001:db8::/32"), 0, "esp"}};
  auto rback = DecodeResolvedPolicy(EncodeResolvedPolicy(rp));
  ASSERT_TRUE(rback.has_value()) << rback.error().message();
  EXPECT_EQ(*rback, rp);
  // Prefixes are parsed while decoding, so a length of 33 for IPv4 fails the whole document.
  EXPECT_FALSE(DecodeResolvedPolicy(R"({"endpoints":[{"prefix":"10.0.0.0/33"}]})").has_value());

  ProfileState s{"P", false, true, {{"h.example", 0, "udp"}}};
  auto sback = DecodeProfileState(EncodeProfileState(s));
  ASSERT_TRUE(sback.has_value());
  EXPECT_EQ(*sback, s);
}

}  // namespace
}  // namespace netlock
