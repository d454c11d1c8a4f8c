/*
 * Pins how a stored VPN connection becomes a RAS entry specification, down to the single option
 * bit, and how text is copied into fixed-size UTF-16 buffers. The BuildRASEntry tests start mostly
 * from a managed() connection, change the fields under test and compare the spec with literal
 * numbers, so a flag that changes by accident fails with its value. The tests share no state and
 * make no RAS calls.
 */
#include "ras/ras_entry.h"

#include <gtest/gtest.h>

#include "vpnconn/connection_builders.h"
#include "vpnconn/errors.h"

namespace ras {
namespace {

using vpnconn::testing::fieldsOf;
using vpnconn::testing::managed;

// Sets the options struct even when both strings are empty, so "present but empty" is covered
// here; wholly absent options have their own test.
vpnconn::Connection l2tp(std::string machineAuth, std::string userAuth, bool requireEncryption) {
  vpnconn::Connection c = managed(std::string(vpnconn::TypeL2TP));
  c.L2TP = vpnconn::L2TPOptions{std::move(machineAuth), std::move(userAuth), requireEncryption};
  return c;
}

TEST(BuildRASEntry, L2TPFlagsForEveryOptionCombination) {
  struct UserAuthRow {
    std::string userAuth;
    std::uint32_t options;  // template 0x05000110 plus the authentication bits
  };
  // An empty method must give the same bits as mschapv2. Over the template, that row adds
  // 0x20000C00, chap adds 0x08000400 and pap adds 0x00040000.
  const std::vector<UserAuthRow> userAuths = {
      {"", 0x25000D10}, {"mschapv2", 0x25000D10}, {"chap", 0x0D000510}, {"pap", 0x05040110}};
  struct MachineAuthRow {
    std::string machineAuth;
    std::uint32_t options2;
    bool usePSK;
  };
  // Empty machine authentication counts as psk. Only cert drops the pre-shared key, and with it
  // bit 0x10: 0x2014 becomes 0x2004.
  const std::vector<MachineAuthRow> machineAuths = {{"", 0x2014, true}, {"psk", 0x2014, true}, {"cert", 0x2004, false}};
  struct EncryptionRow {
    bool require;
    std::uint32_t extraOptions;
    std::uint32_t encryptionType;
  };
  // Requiring encryption changes two fields together: bit 0x1000 joins Options and the encryption
  // type goes from 3 to 1.
  const std::vector<EncryptionRow> encryptions = {{false, 0, 3}, {true, 0x1000, 1}};

  for (const auto& u : userAuths) {
    for (const auto& m : machineAuths) {
      for (const auto& e : encryptions) {
        const std::string name =
            "user=" + u.userAuth + " machine=" + m.machineAuth + " enc=" + std::to_string(e.require);
        auto spec = BuildRASEntry(l2tp(m.machineAuth, u.userAuth, e.require));
        ASSERT_TRUE(spec) << name << ": " << spec.error().message();
        // The three choices are independent, so the expected value is a plain OR: mschapv2 with
        // required encryption is 0x25000D10 | 0x1000 = 0x25001D10.
        EXPECT_EQ(spec->Options, u.options | e.extraOptions) << name;
        EXPECT_EQ(spec->Options2, m.options2) << name;
        EXPECT_EQ(spec->UsePSK, m.usePSK) << name;
        EXPECT_EQ(spec->EncryptionType, e.encryptionType) << name;
        EXPECT_EQ(spec->VpnStrategy, 3u) << name;
        EXPECT_EQ(spec->CustomAuthKey, 0u) << name;
        EXPECT_EQ(spec->DeviceKeyword, "L2TP") << name;
        EXPECT_EQ(spec->DeviceType, "vpn") << name;
        EXPECT_EQ(spec->NetProtocols, 0xCu) << name;
        EXPECT_EQ(spec->FramingProtocol, 1u) << name;
        EXPECT_EQ(spec->EntryType, 2u) << name;
        EXPECT_EQ(spec->Server, "vpn.example.com") << name;
      }
    }
  }
}

TEST(BuildRASEntry, L2TPIgnoresThePortAndAbsentOptionsMeanDefaults) {
  vpnconn::Connection c = managed(std::string(vpnconn::TypeL2TP));
  auto base = BuildRASEntry(c);
  ASSERT_TRUE(base);
  EXPECT_EQ(base->Options, 0x25000D10u);
  EXPECT_TRUE(base->UsePSK);
  for (std::uint16_t port : {1701, 4500}) {
    c.Port = port;
    auto spec = BuildRASEntry(c);
    ASSERT_TRUE(spec);
    // Comparing whole specs catches a port that leaks into any field, not just Server.
    EXPECT_EQ(*spec, *base) << port;
  }
}

TEST(BuildRASEntry, SSTPServerPortAndAuthentication) {
  struct Row {
    std::string server;
    std::uint16_t port;
    std::string userAuth;
    std::string wantServer;
    std::uint32_t wantOptions;
    std::uint32_t wantAuthKey;
  };
  // Ports 0 and 443 leave the server bare, and any other port here is appended. An IPv6 address
  // gets brackets only together with a port, since its own colons would make the suffix ambiguous.
  const std::vector<Row> rows = {
      {"vpn.example.com", 0, "", "vpn.example.com", 0x25001D10, 0},
      {"vpn.example.com", 443, "mschapv2", "vpn.example.com", 0x25001D10, 0},
      {"vpn.example.com", 8443, "", "vpn.example.com:8443", 0x25001D10, 0},
      {"2001:db8::1", 8443, "", "[2001:db8::1]:8443", 0x25001D10, 0},
      {"2001:db8::1", 443, "", "2001:db8::1", 0x25001D10, 0},
      {"vpn.example.com", 0, "eap-tls", "vpn.example.com", 0x05021110, 13},
  };
  for (const auto& r : rows) {
    vpnconn::Connection c = managed(std::string(vpnconn::TypeSSTP));
    c.Server = r.server;
    c.Port = r.port;
    if (!r.userAuth.empty()) c.SSTP = vpnconn::SSTPOptions{r.userAuth};
    auto spec = BuildRASEntry(c);
    ASSERT_TRUE(spec) << r.server << ": " << spec.error().message();
    EXPECT_EQ(spec->Server, r.wantServer);
    EXPECT_EQ(spec->Options, r.wantOptions) << r.server << " " << r.userAuth;
    EXPECT_EQ(spec->CustomAuthKey, r.wantAuthKey);
    // SSTP has no encryption option, yet type 1 and bit 0x1000 are expected in each row.
    EXPECT_EQ(spec->EncryptionType, 1u);
    EXPECT_EQ(spec->VpnStrategy, 5u);
    EXPECT_EQ(spec->Options2, 0x2004u);
    EXPECT_FALSE(spec->UsePSK);
    EXPECT_EQ(spec->DeviceKeyword, "SSTP");
  }
}

TEST(BuildRASEntry, RefusesInvalidAndNonRASConnections) {
  vpnconn::Connection invalid = managed(std::string(vpnconn::TypeSSTP));
  invalid.Server = " vpn.example.com";
  auto r = BuildRASEntry(invalid);
  ASSERT_FALSE(r);
  EXPECT_EQ(fieldsOf(r.error()), std::vector<std::string>{"server"});

  // Built by hand so that Server stays empty. The type is a supported one, so the refusal comes
  // from the missing server alone.
  vpnconn::Connection noServer;
  noServer.Name = "Imported";
  noServer.Type = std::string(vpnconn::TypeL2TP);
  r = BuildRASEntry(noServer);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "server: is required");

  r = BuildRASEntry(managed(std::string(vpnconn::TypeOpenVPN)));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(vpnconn::ErrUnsupported));
  EXPECT_EQ(r.error().message(),
            "VPN type is not supported on this operating system: RAS entries support L2TP and SSTP only");
}

TEST(CopyUTF16, FitsTerminatesAndRefuses) {
  // Room for three UTF-16 units and the terminator.
  char16_t buf[4];
  ASSERT_TRUE(copyUTF16(buf, "abc", "name"));
  EXPECT_EQ(std::u16string(buf), u"abc");

  // A character outside the basic plane takes two units.
  ASSERT_TRUE(copyUTF16(buf, "a\xF0\x9F\x98\x80", "name"));
  EXPECT_EQ(std::u16string(buf), u"a\U0001F600");
  // Invalid UTF-8 becomes U+FFFD.
  ASSERT_TRUE(copyUTF16(buf, "\xFF", "name"));
  EXPECT_EQ(std::u16string(buf), u"\uFFFD");

  // Filled with a visible character first, so the zeros checked below prove that a refused copy
  // clears the whole buffer and leaves neither old nor partial text.
  std::fill(std::begin(buf), std::end(buf), u'x');
  auto tooLong = copyUTF16(buf, "abcd", "server");
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().message(), "server: is too long for Windows (max 3 characters)");
  EXPECT_TRUE(std::all_of(std::begin(buf), std::end(buf), [](char16_t ch) { return ch == 0; }));

  // The explicit length keeps the NUL inside the string. Copied as it is, it would silently
  // shorten the password to "a".
  auto nul = copyUTF16(buf, std::string("a\0b", 3), "password");
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message(), "password: contains invalid characters");
}

}  // namespace
}  // namespace ras
