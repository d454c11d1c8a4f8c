/*
 * Runs ParseAllow over lists of text lines and checks the endpoints or the exact error text that
 * come back. Two tables drive the single-line cases, one for accepted lines and one for rejected
 * ones, each feeding a parameterized test body. The plain tests after them cover what needs
 * several lines or a closer look at the error: line counting, the wrapped cause and the cap on
 * endpoints.
 */
#include "netlock/allow_list.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace netlock {
namespace {

struct LineCase {
  // Becomes the suffix of the generated test name, so it must be unique in its table and hold only
  // letters, digits or underscores.
  const char* name;
  std::string line;
  Endpoint want;
};

class ParseAllowAccepts : public ::testing::TestWithParam<LineCase> {};

TEST_P(ParseAllowAccepts, GivesEndpoint) {
  const LineCase& c = GetParam();
  auto got = ParseAllow({c.line});
  // Stops here on an error, because the checks below dereference the result.
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0], c.want);
}

// Expected values read host, port, protocol, with port 0 and an empty protocol when the line gives
// none. For "vpn.example.com:443/TCP" the suffix comes off and is lowercased to "tcp", then 443 is
// split from the host. A numeric suffix such as "/8" stays part of the host.
INSTANTIATE_TEST_SUITE_P(
    Lines, ParseAllowAccepts,
    ::testing::Values(
        LineCase{"CidrWithProto", "10.0.0.0/8/udp", {"10.0.0.0/8", 0, "udp"}},
        LineCase{"CidrKeepsHostBits", "10.1.2.3/8", {"10.1.2.3/8", 0, ""}},
        LineCase{"CidrV6Canonical", "FC00:0:0::/7", {"fc00::/7", 0, ""}},
        LineCase{"HostPortUpperSuffix", "vpn.example.com:443/TCP", {"vpn.example.com", 443, "tcp"}},
        LineCase{"BracketedV6PortProto", "[2001:db8::1]:51820/udp", {"2001:db8::1", 51820, "udp"}},
        LineCase{"BareV6", "2001:db8::1", {"2001:db8::1", 0, ""}},
        LineCase{"BracketedV6NoPort", "[fe80::1%eth0]", {"fe80::1%eth0", 0, ""}},
        LineCase{"BareColonMeansNoPort", "example.com:", {"example.com", 0, ""}},
        LineCase{"EspSuffix", "192.0.2.1/esp", {"192.0.2.1", 0, "esp"}},
        LineCase{"TrailingCommentDropped", "192.0.2.7 # office", {"192.0.2.7", 0, ""}},
        LineCase{"SlashSlashComment", "192.0.2.8:53 // dns", {"192.0.2.8", 53, ""}},
        LineCase{"UnderscoreAndInnerHyphen", "my_host.in-ner.example", {"my_host.in-ner.example", 0, ""}},
        LineCase{"BlankBeforeColonKept", "example.com :443", {"example.com ", 443, ""}},
        LineCase{"LeadingZeroPort", "example.com:080", {"example.com", 80, ""}}),
    [](const auto& param) { return std::string(param.param.name); });

struct ErrorCase {
  const char* name;
  std::string line;
  std::string cause;
};

class ParseAllowRejects : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ParseAllowRejects, NamesLineAndCause) {
  const ErrorCase& c = GetParam();
  auto got = ParseAllow({"# first line is a comment", c.line});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "line 2 (" + base::quote(c.line) + "): " + c.cause);
}

// Ports 0 and 65536 sit just outside the range, and the twenty-digit one overflows 64 bits yet
// must give the same error. The non-ASCII literal is split in two because "\xbc" would otherwise
// absorb the following "c" as another hex digit.
INSTANTIATE_TEST_SUITE_P(
    Lines, ParseAllowRejects,
    ::testing::Values(
        ErrorCase{"PortZero", "example.com:0", "invalid port \"0\" (must be 1-65535)"},
        ErrorCase{"PortTooLarge", "example.com:65536", "invalid port \"65536\" (must be 1-65535)"},
        ErrorCase{"PortWithSign", "example.com:+5", "invalid port \"+5\" (must be 1-65535)"},
        ErrorCase{"PortHuge", "example.com:99999999999999999999", "invalid port \"99999999999999999999\" (must be 1-65535)"},
        ErrorCase{"TwoColonsNotV6", "a:b:c", "invalid hostname \"a:b:c\""},
        ErrorCase{"SuffixOnly", "/udp", "missing host after protocol extraction"},
        ErrorCase{"UnmatchedBracket", "[2001:db8::1", "unmatched '[' in IPv6 address"},
        ErrorCase{"JunkAfterBracket", "[2001:db8::1]x", "invalid characters after IPv6 bracket: \"x\""},
        ErrorCase{"EmptyBrackets", "[]:80", "empty host"},
        ErrorCase{"EmptyHostBeforePort", ":80", "empty host"},
        ErrorCase{"LeadingHyphenLabel", "-bad.example", "invalid hostname \"-bad.example\""},
        ErrorCase{"DoubleDot", "a..example", "invalid hostname \"a..example\""},
        ErrorCase{"TrailingDot", "example.com.", "invalid hostname \"example.com.\""},
        ErrorCase{"NonASCII", "b\xc3\xbc" "cher.example", "invalid hostname \"b\u00fccher.example\""},
        ErrorCase{"BlankHostInBrackets", "[ ]", "host cannot be empty"},
        ErrorCase{"TooLongHost", std::string(256, 'a'), "host too long (max 255 chars)"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(ParseAllow, SkipsBlankAndCommentLinesButCountsThem) {
  auto got = ParseAllow({"", "   ", "# comment", "// note", "192.0.2.1 # x", "  ", "bad host"});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "line 7 (\"bad host\"): invalid hostname \"bad host\"");

  // Input with nothing but blanks and comments is a success with an empty list, not an error.
  auto onlyComments = ParseAllow({"", "# a", "   // b"});
  ASSERT_TRUE(onlyComments.has_value());
  EXPECT_TRUE(onlyComments->empty());
}

TEST(ParseAllow, KeepsTheCauseRetrievable) {
  auto got = ParseAllow({"example.com:0"});
  ASSERT_FALSE(got.has_value());
  // The outer message carries the line prefix, while the cause keeps the bare text.
  ASSERT_NE(got.error().cause(), nullptr);
  EXPECT_EQ(got.error().cause()->message(), "invalid port \"0\" (must be 1-65535)");
}

TEST(ParseAllow, LimitsTheNumberOfEndpoints) {
  std::vector<std::string> lines;
  for (int i = 0; i < 256; i++) lines.push_back("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250));
  auto ok = ParseAllow(lines);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->size(), 256u);

  lines.push_back("# comments do not count");
  // The 257th endpoint, one past the cap. The resulting error concerns the whole list, so it has
  // no line prefix.
  lines.push_back("192.0.2.1");
  auto over = ParseAllow(lines);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "exceeded maximum of 256 allowed endpoints");
}

}  // namespace
}  // namespace netlock
