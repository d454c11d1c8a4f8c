/*
 * Checks how phonebook text becomes entries, and how an entry's phone number and strategy become
 * the endpoints a dial may use. The parser, the server and port splitter and the endpoint table
 * are each tested on literal values, and the last test reads real files from a temporary
 * directory.
 */
#include "ras/phonebook_reader.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/fs.h"
#include "support/temp_dir.h"

namespace {

using netlock::Endpoint;
using ras::PbkEntry;

TEST(ParsePBK, ReadsSectionsAndTheTwoKeysThatMatter) {
  // The first non-empty PhoneNumber wins, but the last VpnStrategy does. An empty "[]" opens no
  // section, so the number after it still goes to Home, and "[x]" makes an entry without any keys.
  const std::string text =
      "PhoneNumber=ignored.before.first.section\r\n"
      "[Office]\r\n"
      "Encoding=1\r\n"
      "PhoneNumber=\r\n"
      "  PhoneNumber = vpn.example.com  \r\n"
      "PhoneNumber=second.example.com\r\n"
      "VpnStrategy=5\r\n"
      "VpnStrategy=abc\r\n"
      "phonenumber=lower.case.key\r\n"
      "\r\n"
      "[  Home  ]\n"
      "VpnStrategy=3\n"
      "VpnStrategy = 4\n"
      "[]\n"
      "PhoneNumber=belongs.to.home\n"
      "[x]";
  const std::vector<PbkEntry> want = {
      {"Office", "vpn.example.com", 0},  // the later unparsable strategy counts as 0
      {"Home", "belongs.to.home", 4},
      {"x", "", 0},
  };
  EXPECT_EQ(ras::parsePBK(text), want);
}

TEST(ParsePBK, AnOverlongLineEndsTheScanKeepingWhatWasRead) {
  // B was opened before the 70000-character line, so it stays with an empty number, while C is
  // never reached.
  std::string text = "[A]\nPhoneNumber=a.example\n[B]\nPhoneNumber=";
  text += std::string(70000, 'x');
  text += "\n[C]\nPhoneNumber=c.example\n";
  const std::vector<PbkEntry> want = {{"A", "a.example", 0}, {"B", "", 0}};
  EXPECT_EQ(ras::parsePBK(text), want);

  // Just under the limit is still a line.
  std::string fits = "[A]\nPhoneNumber=" + std::string(ras::kMaxPbkLine - 13, 'y') + "\n[B]\n";
  // "PhoneNumber=" has 12 characters, which makes this line one shorter than kMaxPbkLine. Reaching
  // [B] shows the scan went on.
  EXPECT_EQ(ras::parsePBK(fits).size(), 2u);
}

TEST(SplitServerPort, Cases) {
  // Only a port from 1 to 65535 is split off; with 0, 65536 or a word the whole text stays the
  // host. Several colons without brackets are read as a bare IPv6 address, and brackets are
  // removed only when closed.
  struct Case {
    const char* in;
    std::string host;
    std::uint16_t port;
  } cases[] = {
      {"203.0.113.5:8443", "203.0.113.5", 8443},
      {"vpn.example.com", "vpn.example.com", 0},
      {"vpn.example.com:0", "vpn.example.com:0", 0},
      {"vpn.example.com:https", "vpn.example.com:https", 0},
      {"vpn.example.com:65536", "vpn.example.com:65536", 0},
      {"[2001:db8::1]:443", "2001:db8::1", 443},
      {"2001:db8::1", "2001:db8::1", 0},
      {"[2001:db8::1]", "2001:db8::1", 0},
      {"[2001:db8::1", "[2001:db8::1", 0},
      {"", "", 0},
  };
  for (const auto& c : cases) {
    const auto [host, port] = ras::splitServerPort(c.in);
    EXPECT_EQ(host, c.host) << c.in;
    EXPECT_EQ(port, c.port) << c.in;
  }
}

TEST(RasEndpoints, ByStrategy) {
  const std::string h = "203.0.113.5";
  const Endpoint u500{h, 500, "udp"}, u4500{h, 4500, "udp"}, esp{h, 0, "esp"}, u1701{h, 1701, "udp"},
      t1723{h, 1723, "tcp"}, t443{h, 443, "tcp"}, t8443{h, 8443, "tcp"};
  // A port in the phone number replaces 443 alone: with strategy 0, 8443 takes its place while
  // 500, 4500, 1701 and 1723 stay. Strategy 8 gives the same list as 0.
  struct Case {
    const char* phone;
    int strategy;
    std::vector<Endpoint> want;
  } cases[] = {
      {"203.0.113.5:8443", 5, {t8443}},
      {"203.0.113.5:8443", 0, {u500, u4500, esp, u1701, t8443, t1723}},
      {"203.0.113.5", 8, {u500, u4500, esp, u1701, t443, t1723}},
      {"203.0.113.5", 1, {t1723}},
      {"203.0.113.5", 2, {t1723, u500, u4500, u1701, esp}},
      {"203.0.113.5", 3, {u500, u4500, u1701, esp}},
      {"203.0.113.5", 4, {u500, u4500, u1701, esp, t1723}},
      {"203.0.113.5", 6, {t443, t1723}},
      {"203.0.113.5", 7, {u500, u4500, esp}},
      {"", 0, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ras::rasEndpoints(c.phone, c.strategy), c.want) << c.strategy;

  // A port that is no port keeps the whole text as the host.
  const auto odd = ras::rasEndpoints("vpn.example.com:0", 5);
  ASSERT_EQ(odd.size(), 1u);
  EXPECT_EQ(odd[0], (Endpoint{"vpn.example.com:0", 443, "tcp"}));
}

TEST(PhonebookEntries, ConcatenatesReadableFilesInOrder) {
  testsupport::TempDir dir;
  ASSERT_TRUE(base::writeFileAtomic(dir / "user.pbk", "[Office]\nPhoneNumber=a\n[Shared]\nVpnStrategy=5\n"));
  ASSERT_TRUE(base::writeFileAtomic(dir / "all.pbk", "[Office]\nPhoneNumber=b\n"));
  const auto entries =
      ras::phonebookEntries({base::utf8FromPath(dir / "user.pbk"), base::utf8FromPath(dir / "missing.pbk"),
                             base::utf8FromPath(dir / "all.pbk")});
  // The missing file adds nothing and does not stop the read. Office appears twice, because
  // entries from different files are not merged.
  const std::vector<PbkEntry> want = {{"Office", "a", 0}, {"Shared", "", 5}, {"Office", "b", 0}};
  EXPECT_EQ(entries, want);
}

}  // namespace
