/*
 * Runs validHost over two tables of texts, one for each zone mode. An address with a zone, such as
 * fe80::1%eth0, is refused under Zone::Refused and accepted under Zone::Allowed, while the rules
 * for names hold in both tables.
 */
#include "vpnrules/host.h"

#include <gtest/gtest.h>

#include <string>

#include "base/text.h"

namespace vpnrules {
namespace {

// The form the connection record and the profile parsers check.
TEST(ValidHost, Rules) {
  struct Case {
    std::string host;
    bool want;
  };
  // The long names sit on either side of the length limit: 63 + 63 + 63 + 61 letters and three
  // dots make 253 and pass, one letter more makes 254 and fails. A single label may have 63
  // characters, not 64. The literal with \xbc is split because the c that follows would otherwise
  // be read as another hex digit.
  const Case cases[] = {
      {"vpn.example.com", true},
      {"vpn.example.com.", true},
      {"192.0.2.1", true},
      {"2001:db8::1", true},
      {"a-b.c", true},
      {"", false},
      {".", false},
      {"a..b", false},
      {"-a.b", false},
      {"a-.b", false},
      {"a_b.c", false},
      {" a.b", false},
      {"a.b ", false},
      {"a b", false},
      {"a/b", false},
      {"a\\b", false},
      {"fe80::1%eth0", false},
      {"b\xc3\xbc"
       "cher.de",
       false},
      {std::string(std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                   std::string(61, 'd')),
       true},
      {std::string(std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                   std::string(62, 'd')),
       false},
      {std::string(64, 'a'), false},
  };
  for (const Case& c : cases) EXPECT_EQ(validHost(c.host, Zone::Refused), c.want) << base::quote(c.host);
}

// The form a tunnel definition sent to the helper is checked with.
TEST(HostOrIP, Table) {
  struct Case {
    // A std::string can hold a null byte, but the case must then give its length, as 3 and 11 do
    // here; built from the bare literal, the text would end before the null.
    std::string text;
    bool valid;
  } cases[] = {
      {"1.1.1.1", true},
      {"fe80::1%3", true},
      {"2001:db8::1", true},
      {"dns.example.com.", true},
      {"a-b.example", true},
      {std::string(63, 'a') + ".b", true},
      {"dns_1.example", false},
      {" dns.example", false},
      {"dns.example ", false},
      {"a..b", false},
      {"-a.b", false},
      {"a-.b", false},
      {"a/b", false},
      {"a\\b", false},
      {"", false},
      {".", false},
      {std::string(64, 'a') + ".b", false},
      {std::string(254, 'a'), false},
      {std::string("a\0b", 3), false},
      // Control characters and blanks are refused anywhere, the zone of an
      // address included: they would end a line of the configuration.
      {"fe80::1%eth0", true},
      {"fe80::1%x\nPostUp=/bin/sh", false},
      {"fe80::1%x\r", false},
      {std::string("fe80::1%x\0y", 11), false},
      {"fe80::1%a b", false},
      {"fe80::1%a\tb", false},
      {"fe80::1%\x01", false},
      {"fe80::1%\x7f", false},
      {"fe80::1%a\u2028b", false},
      {"fe80::1%a\u00a0b", false},
      {"fe80::1%a\u0085b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validHost(c.text, Zone::Allowed), c.valid) << base::quote(c.text);
}

}  // namespace
}  // namespace vpnrules
