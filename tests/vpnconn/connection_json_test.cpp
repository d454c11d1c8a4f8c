/*
 * Pins the JSON form of a Connection in both directions. Encoding tests compare exact text, so key
 * order and the choice of omitted fields count as part of the format. Decoding tests cover strict
 * mode, which refuses unknown members, and the default mode, which ignores them. full() supplies
 * the record with every option block filled that the encoding and round-trip tests share.
 */
#include <gtest/gtest.h>

#include "vpnconn/connection.h"

namespace vpnconn {
namespace {

// Sets option blocks for several VPN types at once, which the codec allows although Type is
// openvpn. The initialisers are positional, so they depend on the order of the struct fields.
Connection full() {
  Connection c;
  c.ID = "0123456789abcdef0123456789abcdef";
  c.Name = "Office <HQ> & co";
  c.Type = "openvpn";
  c.Managed = true;
  c.Server = "vpn.example.com";
  c.Port = 443;
  c.Username = "alice";
  c.Cert = CertRef{"CurrentUser\\My", "AB12", "CN=alice", base::parseRFC3339("2027-01-02T03:04:05.5Z").value(), true};
  // The +02:00 offset must survive encoding instead of being turned into UTC, and owned = false
  // must drop out of the text.
  c.CACert = CertRef{"CurrentUser\\Root", "CD34", "CN=ca", base::parseRFC3339("2030-06-01T00:00:00+02:00").value(), false};
  c.L2TP = L2TPOptions{"psk", "mschapv2", true};
  // An engaged but empty block must stay distinct from an absent one: it is written as "sstp":{}.
  c.SSTP = SSTPOptions{};
  // The second remote has port 0 and no protocol, so it is encoded with its host alone; nobind
  // likewise loses its empty value.
  c.OpenVPN = OpenVPNOptions{"tcp", {{"a.example", 1194, "udp"}, {"b.example", 0, ""}}, true, "crypt",
                             {"AES-256-GCM"}, {{"verb", "3"}, {"nobind", ""}}};
  c.WireGuard = WireGuardOptions{{"10.0.0.2/32"}, {"1.1.1.1"}, {"0.0.0.0/0"}, "key=", 25, 1420};
  c.ProvisionedAt = base::parseRFC3339("2026-12-15T10:00:00.123456789Z").value();
  return c;
}

// id, name, type, managed and provisionedAt are written even when empty or zero, while port,
// username and the option blocks are left out.
TEST(ConnectionJson, MinimalRecordOmitsEmptyFields) {
  Connection c;
  c.Name = "Home";
  EXPECT_EQ(EncodeConnection(c),
            R"({"id":"","name":"Home","type":"","managed":false,"provisionedAt":"0001-01-01T00:00:00Z"})");
}

TEST(ConnectionJson, FullRecordKeyOrder) {
  EXPECT_EQ(EncodeConnection(full()),
            R"({"id":"0123456789abcdef0123456789abcdef","name":"Office <HQ> & co","type":"openvpn","managed":true,)"
            R"("server":"vpn.example.com","port":443,"username":"alice",)"
            R"("cert":{"store":"CurrentUser\\My","thumbprint":"AB12","subject":"CN=alice","notAfter":"2027-01-02T03:04:05.5Z","owned":true},)"
            R"("caCert":{"store":"CurrentUser\\Root","thumbprint":"CD34","subject":"CN=ca","notAfter":"2030-06-01T00:00:00+02:00"},)"
            R"("l2tp":{"machineAuth":"psk","userAuth":"mschapv2","requireEncryption":true},"sstp":{},)"
            R"("openvpn":{"proto":"tcp","remotes":[{"host":"a.example","port":1194,"proto":"udp"},{"host":"b.example"}],)"
            R"("needsUserPass":true,"tlsMode":"crypt","ciphers":["AES-256-GCM"],"extra":[{"name":"verb","value":"3"},{"name":"nobind"}]},)"
            R"("wireguard":{"addresses":["10.0.0.2/32"],"dns":["1.1.1.1"],"allowedIPs":["0.0.0.0/0"],"peerPublicKey":"key=","keepalive":25,"mtu":1420},)"
            R"("provisionedAt":"2026-12-15T10:00:00.123456789Z"})");
  EXPECT_NE(EncodeConnection(full(), {.indent = "  ", .escapeHTML = true}).find("Office \\u003cHQ\\u003e \\u0026 co"),
            std::string::npos);
}

// Strict mode must know each key the encoder writes, and the indentation must not matter to the
// decoder.
TEST(ConnectionJson, RoundTripsInBothModes) {
  for (bool strict : {false, true}) {
    auto back = DecodeConnection(EncodeConnection(full(), {.indent = "  "}), {.strict = strict});
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, full());
  }
}

// Strict mode makes this a real check: a name that failed to match would be refused as unknown, in
// nested objects too.
TEST(ConnectionJson, MatchesMemberNamesIgnoringCase) {
  auto c = DecodeConnection(
      R"({"ID":"x","NAME":"n","Type":"sstp","MANAGED":true,"Port":8443,"CaCert":{"STORE":"s"},"WireGuard":{"AllowedIps":["::/0"],"MTU":1280}})",
      {.strict = true});
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->ID, "x");
  EXPECT_EQ(c->Type, "sstp");
  EXPECT_TRUE(c->Managed);
  EXPECT_EQ(c->Port, 8443);
  ASSERT_TRUE(c->CACert.has_value());
  EXPECT_EQ(c->CACert->Store, "s");
  EXPECT_EQ(c->WireGuard->AllowedIPs, std::vector<std::string>{"::/0"});
  EXPECT_EQ(c->WireGuard->MTU, 1280);
}

TEST(ConnectionJson, StrictModeRefusesUnknownMembersAtAnyDepth) {
  const std::string cases[] = {
      R"({"name":"n","password":"x"})",
      R"({"name":"n","cert":{"store":"s","key":"x"}})",
      R"({"name":"n","openvpn":{"remotes":[{"host":"h","weight":1}]}})",
      R"({"name":"n","openvpn":{"extra":[{"name":"verb","args":["3"]}]}})",
      R"({"name":"n","wireguard":{"privateKey":"x"}})",
      R"({"name":"n","l2tp":{"psk":"x"}})",
  };
  for (const std::string& text : cases) {
    auto strict = DecodeConnection(text, {.strict = true});
    EXPECT_FALSE(strict.has_value()) << text;
    // The default mode accepts the same text, which shows that the unknown member was the sole
    // reason for the refusal.
    EXPECT_TRUE(DecodeConnection(text).has_value()) << text;
  }
}

TEST(ConnectionJson, RefusesWrongTypesAndRanges) {
  const std::string cases[] = {
      R"({"port":65536})",
      R"({"port":-1})",
      R"({"port":1.5})",
      R"({"managed":"true"})",
      R"({"name":5})",
      R"({"provisionedAt":"yesterday"})",
      R"({"provisionedAt":0})",
      R"({"wireguard":{"keepalive":"25"}})",
      R"({"wireguard":{"mtu":18446744073709551615}})",
      R"({"openvpn":{"ciphers":"AES"}})",
      R"({"cert":[]})",
      R"([])",
      R"({"name":"a"} x)",
      R"({"name":"a")",
  };
  // Decoding runs in the default mode, so these refusals do not depend on strictness. 65536 is one
  // past the 16-bit port range, the mtu value is 2^64 - 1, and strings are not converted to
  // numbers or booleans. Trailing text and a missing closing brace fail as well.
  for (const std::string& text : cases) EXPECT_FALSE(DecodeConnection(text).has_value()) << text;
}

// A null counts as an absent value, even in strict mode. The openvpn object itself is not null, so
// its block exists with an empty remote list.
TEST(ConnectionJson, NullLeavesZeroValues) {
  auto c = DecodeConnection(R"({"name":null,"cert":null,"openvpn":{"remotes":null},"provisionedAt":null})", {.strict = true});
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_TRUE(c->Name.empty());
  EXPECT_FALSE(c->Cert.has_value());
  ASSERT_TRUE(c->OpenVPN.has_value());
  EXPECT_TRUE(c->OpenVPN->Remotes.empty());
  EXPECT_TRUE(c->ProvisionedAt.isZero());
}

// Decoding accepts -1 here, unlike a port of -1, and leaves the range check to Validate, which can
// name the field.
TEST(ConnectionJson, KeepsNegativeKeepaliveForValidation) {
  auto c = DecodeConnection(R"({"name":"n","wireguard":{"keepalive":-1}})");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->WireGuard->Keepalive, -1);
  EXPECT_FALSE(c->Validate().has_value());
}

TEST(ConnectionJson, RefusesHostileNesting) {
  // The brackets balance and x is an unknown member the default mode would ignore, so the depth of
  // 100000 is what must cause the refusal.
  std::string deep = R"({"name":"n","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_FALSE(DecodeConnection(deep).has_value());
}

}  // namespace
}  // namespace vpnconn
