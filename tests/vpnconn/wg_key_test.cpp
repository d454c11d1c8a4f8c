#include "vpnconn/wg_key.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "vpnconn/connection.h"

namespace vpnconn {
namespace {

std::string b64FromHex(std::string_view hex) {
  auto bytes = base::decodeHex(hex);
  return base::encodeBase64(bytes->data(), bytes->size());
}

TEST(WireGuardPublicKey, MatchesRFC7748Vectors) {
  // Alice and Bob from RFC 7748, section 6.1.
  EXPECT_EQ(WireGuardPublicKey(b64FromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a")).value(),
            b64FromHex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  EXPECT_EQ(WireGuardPublicKey(b64FromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb")).value(),
            b64FromHex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
}

TEST(WireGuardPublicKey, RefusesBadKeysAsFieldErrors) {
  for (const std::string& bad : std::vector<std::string>{"", "AAAA", "not base64 at all!!", std::string(44, '=')}) {
    auto r = WireGuardPublicKey(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    const auto* fe = r.error().as<FieldErrors>();
    ASSERT_NE(fe, nullptr);
    EXPECT_EQ(fe->errors, (std::vector<FieldError>{{"wireguard.privateKey", "must be a base64-encoded 32-byte key"}}));
  }
}

TEST(GenerateWireGuardKey, ClampedKeysWithMatchingPublicKey) {
  std::string previous;
  for (int i = 0; i < 16; i++) {
    auto pair = GenerateWireGuardKey();
    ASSERT_TRUE(pair.has_value()) << pair.error().message();
    EXPECT_EQ(pair->privateKey.size(), 44u);
    auto raw = base::decodeBase64(pair->privateKey);
    ASSERT_TRUE(raw.has_value());
    ASSERT_EQ(raw->size(), 32u);
    EXPECT_EQ((*raw)[0] & 7, 0);
    EXPECT_EQ((*raw)[31] & 0x80, 0);
    EXPECT_EQ((*raw)[31] & 0x40, 0x40);
    EXPECT_EQ(WireGuardPublicKey(pair->privateKey).value(), pair->publicKey);
    EXPECT_NE(pair->privateKey, previous);
    previous = pair->privateKey;
  }
}

TEST(Encoding, Base64AndHex) {
  EXPECT_EQ(base::encodeBase64(std::string_view("")), "");
  EXPECT_EQ(base::encodeBase64(std::string_view("f")), "Zg==");
  EXPECT_EQ(base::encodeBase64(std::string_view("fo")), "Zm8=");
  EXPECT_EQ(base::encodeBase64(std::string_view("foo")), "Zm9v");
  EXPECT_EQ(base::encodeBase64(std::string_view("\xfb\xff", 2)), "+/8=");
  struct Case {
    std::string in;
    bool ok;
  };
  for (const Case& c : {Case{"Zm9vYg==", true}, Case{"Zm9vYmE=", true}, Case{"", true}, Case{"Zm9vYg=", false},
                        Case{"Zm9vYg", false}, Case{"Zm9v\nYg==", false}, Case{"Zg==Zg==", false},
                        Case{"Z===", false}, Case{"Zm-v", false}, Case{"Zm=v", false}}) {
    EXPECT_EQ(base::decodeBase64(c.in).has_value(), c.ok) << c.in;
  }
  auto d = base::decodeBase64("Zm9vYmE=");
  EXPECT_EQ(std::string(d->begin(), d->end()), "fooba");
  EXPECT_EQ(base::encodeHex(std::string_view("\x01\xab", 2)), "01ab");
  EXPECT_EQ(base::decodeHex("01AB").value(), (std::vector<std::uint8_t>{1, 0xab}));
  EXPECT_FALSE(base::decodeHex("0").has_value());
  EXPECT_FALSE(base::decodeHex("0g").has_value());
}

}  // namespace
}  // namespace vpnconn
