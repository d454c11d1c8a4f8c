// IP address and prefix parsing (src/base/netaddr), exercised where it is
// used first: endpoint hosts and lock prefixes.
#include "base/netaddr.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(ParseIPAddr, AcceptsCanonicalisesAndRefuses) {
  struct Case {
    std::string in;
    std::string canonical;  // empty: refused
  };
  const Case cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8:0:0:0:0:2:1", "2001:db8::2:1"},
      {"2001:db8::0:1", "2001:db8::1"},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"1:0:3:4:5:6:7:8", "1:0:3:4:5:6:7:8"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"::ffff:c000:0201", "::ffff:192.0.2.1"},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"", ""},
      {"1.2.3", ""},
      {"1.2.3.4.5", ""},
      {"01.2.3.4", ""},
      {"256.1.1.1", ""},
      {"1.2.3.4%eth0", ""},
      {"fe80::1%", ""},
      {"1:2:3:4:5:6:7:8:9", ""},
      {"1:2:3:4:5:6:7::8", ""},
      {"1::2::3", ""},
      {"12345::", ""},
      {":1::", ""},
      {"1:", ""},
      {"::ffff:1.2.3", ""},
      {"1:2:3:4:5:6:7:1.2.3.4", ""},
      {"g::1", ""},
      {"example.com", ""},
  };
  for (const Case& c : cases) {
    auto a = parseIPAddr(c.in);
    if (c.canonical.empty()) {
      // The text after << is evaluated only when the expectation fails, which means a holds an
      // address, so a->str() is not reached for a refused input.
      EXPECT_FALSE(a.has_value()) << c.in << " -> " << a->str();
    } else {
      ASSERT_TRUE(a.has_value()) << c.in;
      EXPECT_EQ(a->str(), c.canonical) << c.in;
    }
  }
}

TEST(ParseIPPrefix, KeepsHostBitsAndChecksWidth) {
  struct Case {
    std::string in;
    std::string canonical;
  };
  const Case cases[] = {
      {"10.1.2.3/8", "10.1.2.3/8"},   {"0.0.0.0/0", "0.0.0.0/0"},     {"::/0", "::/0"},
      {"FC00::/7", "fc00::/7"},       {"10.0.0.0/32", "10.0.0.0/32"}, {"::1/128", "::1/128"},
      {"10.0.0.0/33", ""},            {"::/129", ""},                 {"10.0.0.0/08", ""},
      {"10.0.0.0/+8", ""},            {"10.0.0.0/", ""},              {"10.0.0.0", ""},
      {"fe80::1%eth0/64", ""},        {"10.0.0.0/8/8", ""},
  };
  for (const Case& c : cases) {
    auto p = parseIPPrefix(c.in);
    if (c.canonical.empty()) {
      EXPECT_FALSE(p.has_value()) << c.in;
    } else {
      ASSERT_TRUE(p.has_value()) << c.in;
      EXPECT_EQ(p->str(), c.canonical) << c.in;
    }
  }
}

TEST(IPAddr, UnmapsIPv4MappedAddresses) {
  auto a = parseIPAddr("::ffff:10.0.0.1");
  ASSERT_TRUE(a.has_value());
  // An IPv4-mapped address stays a separate form until unmap() turns it into plain IPv4, which
  // changes its width from 128 bits to 32.
  EXPECT_TRUE(a->is4In6());
  EXPECT_EQ(a->unmap().str(), "10.0.0.1");
  EXPECT_EQ(a->unmap().bitLen(), 32);
  EXPECT_FALSE(parseIPAddr("::1")->is4In6());
}

}  // namespace
}  // namespace base
