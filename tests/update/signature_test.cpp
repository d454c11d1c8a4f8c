/*
 * Checks the decoding of public keys and signature files, then Ed25519 verification on the decoded
 * values. Several spellings of one key or signature must give the same bytes, and changing the
 * message or the signature must make verification fail. Most signatures come from the test signer,
 * which is itself compared with a published RFC 8032 vector.
 */
#include "update/signature.h"

#include <gtest/gtest.h>

#include "test_crypto.h"

namespace update {
namespace {

using namespace updatetest;

TEST(PublicKey, AcceptedForms) {
  const std::string want = fromHex(kPublicHex);
  // Lower-case hex, padded base64 with blanks around it, URL-safe base64 and upper-case hex all
  // name the same 32 bytes.
  for (const std::string& text : {kPublicHex, "  " + kPublicStdB64 + "\n", kPublicURLB64,
                                  std::string("D75A980182B10AB7D54BFED3C964073A0EE172F3DAA62325AF021A68F707511A")}) {
    auto k = parsePublicKey(text);
    ASSERT_TRUE(k) << text << ": " << k.error().message();
    EXPECT_EQ(std::string(k->begin(), k->end()), want) << text;
  }
}

// Dropping two hex digits leaves 31 bytes and adding "00" makes 33. Base64 of 32 bytes takes 44
// characters, so cutting it to 43 removes the padding. Blank input has a message of its own.
TEST(PublicKey, Refused) {
  const struct {
    std::string text;
    const char* want;
  } cases[] = {
      {" \n", "empty public key"},
      {kPublicHex.substr(2), "unsupported public key format or size (want 32 bytes)"},
      {kPublicStdB64.substr(0, 43), "unsupported public key format or size (want 32 bytes)"},  // padding missing
      {kPublicHex + "00", "unsupported public key format or size (want 32 bytes)"},
  };
  for (const auto& c : cases) {
    auto k = parsePublicKey(c.text);
    ASSERT_FALSE(k) << c.text;
    EXPECT_EQ(k.error().message(), c.want);
  }
}

TEST(SignatureFile, Forms) {
  const std::string sig = sign("payload");
  ASSERT_EQ(sig.size(), 64u);
  // The same 64 bytes come raw, as hex, as both kinds of base64 with line ends, and as base64
  // broken after 40 characters.
  for (const std::string& file :
       {sig, toHex(sig), "\n" + toBase64(sig) + "\r\n", toBase64(sig, true) + "\n", toBase64(sig).insert(40, "\n")}) {
    auto s = decodeSignature(file);
    ASSERT_TRUE(s) << file;
    EXPECT_EQ(std::string(s->begin(), s->end()), sig);
  }
}

// Replacing two characters with a tab and a carriage return keeps the length at 64. Without them
// 62 hex digits would make only 31 bytes.
TEST(SignatureFile, PrintableSixtyFourBytesAreText) {
  // 64 printable bytes are read as text, and as text they decode to nothing.
  auto s = decodeSignature(std::string(64, 'A').replace(10, 2, "\t\r"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "unsupported signature encoding or size (want 64 bytes)");
  // 126 hex digits are 63 bytes, one short of a signature.
  EXPECT_FALSE(decodeSignature(toHex(sign("x")).substr(2)));
}

TEST(Ed25519, RFC8032VectorAndTampering) {
  auto key = parsePublicKey(kPublicHex);
  ASSERT_TRUE(key);
  auto vector = decodeSignature(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
      "655141438e7a100b");
  ASSERT_TRUE(vector);
  // This vector signs the empty message, so any other message must fail.
  EXPECT_TRUE(verifyEd25519(*key, "", *vector));
  EXPECT_FALSE(verifyEd25519(*key, "x", *vector));

  const std::string msg(100000, 'm');
  auto sig = decodeSignature(sign(msg));
  ASSERT_TRUE(sig);
  EXPECT_TRUE(verifyEd25519(*key, msg, *sig));
  std::string tampered = msg;
  // One flipped bit deep inside a long message shows that the whole of it is covered, not just its
  // beginning.
  tampered[54321] ^= 1;
  EXPECT_FALSE(verifyEd25519(*key, tampered, *sig));
  auto badSig = *sig;
  badSig[3] ^= 0x10;
  EXPECT_FALSE(verifyEd25519(*key, msg, badSig));
}

TEST(Ed25519, TestSignerMatchesRFC8032) {
  // Ed25519 signing is deterministic, so the signature can be compared byte for byte.
  const Signed s = signWith("", kSeedHex);
  EXPECT_EQ(toHex(s.publicKey), kPublicHex);
  EXPECT_EQ(
      toHex(s.signature),
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
      "655141438e7a100b");
}

// A file signed with tools/sign-release and the development key, the
// built-in key of builds configured without TELVIX_UPDATE_PUBLIC_KEY.
TEST(Ed25519, BuiltinKeyVerifiesReleaseSignature) {
  // The signature below belongs to this one key, so a build with another key skips the test
  // instead of failing.
  if (builtinPublicKey() != "f8d49d144a9782343d3f481f589bd83cd52633668c838fce5e2ef68970c20130") {
    GTEST_SKIP() << "built with another release key";
  }
  auto key = parsePublicKey(builtinPublicKey());
  ASSERT_TRUE(key);
  auto sig =
      decodeSignature("tB+tOSU3qZc4wy8a7b4lX71ClXwyHRlKKB015T+Z1XYppCdJygmVp0OceTswZR/Cl+Tq7aAwTppklTZhPI29DA==\n");
  ASSERT_TRUE(sig);
  // The newline at the end of the message is part of what was signed. The one after the base64
  // text is only whitespace.
  EXPECT_TRUE(verifyEd25519(*key, "Telvix release signing check\n", *sig));
}

}  // namespace
}  // namespace update
