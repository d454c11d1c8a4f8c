// Rules both platforms' stores share: PEM blocks, file sizes, what a
// removable reference is, and how a subject value is escaped.

#include "certstore/certstore.h"

#include <gtest/gtest.h>

#include <ctime>

#include "base/encoding.h"
#include "cert_fixtures.h"
#include "certstore/pem.h"

namespace certstore {
namespace {

using testing::fixture;

TEST(Pem, FindsBlocksInOrderAndSkipsBrokenOnes) {
  const std::string text =
      "leading text\n"
      "-----BEGIN BROKEN-----\nAAAA\n-----END OTHER-----\n"        // END does not match: skipped
      " -----BEGIN INDENTED-----\nAAAA\n-----END INDENTED-----\n"  // BEGIN not at a line start
      "-----BEGIN FIRST-----\r\nProc-Type: 4,ENCRYPTED\r\nDEK-Info: AES-128-CBC,00\r\n\r\naGVs\r\nbG8=\r\n"
      "-----END FIRST-----\r\n"
      "-----BEGIN SECOND-----\n-----END SECOND-----\n";
  std::string_view rest;
  auto first = decodePEM(text, &rest);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Type, "FIRST");
  EXPECT_EQ(first->Bytes, "hello");
  EXPECT_EQ(first->header("Proc-Type"), "4,ENCRYPTED");
  EXPECT_EQ(first->header("DEK-Info"), "AES-128-CBC,00");
  auto second = decodePEM(rest, &rest);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Type, "SECOND");
  EXPECT_TRUE(second->Bytes.empty());
  EXPECT_FALSE(decodePEM(rest, &rest));
  EXPECT_FALSE(decodePEM("-----BEGIN X-----\n!!!!\n-----END X-----\n"));  // not Base64
  EXPECT_FALSE(decodePEM("-----BEGIN X-----\nAAAA\n"));                   // no END line
}

// Inputs an attacker can shape so that a search for each block's end rescans
// the rest of the file: every one of them, at the size limit, must take a
// single pass (a rescan per BEGIN line took seconds on 1 MiB).
TEST(Pem, HostileFilesAtTheSizeLimitAreReadInOnePass) {
  const auto fill = [](std::string_view unit, std::string_view tail = {}) {
    std::string s;
    while (s.size() + unit.size() + tail.size() <= MaxCertFileBytes) s += unit;
    return s + std::string(tail);
  };
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"BEGIN lines only", fill("-----BEGIN CERTIFICATE-----\n")},
      {"BEGIN lines, then a matching END", fill("-----BEGIN X-----\n", "-----END X-----\n")},
      {"BEGIN lines, then another type's END", fill("-----BEGIN X-----\n", "-----END Y-----\n")},
      {"BEGIN lines that read as headers", fill("-----BEGIN A:B-----\n", "-----END A:B-----\n")},
      {"header lines under one BEGIN each", fill("-----BEGIN X-----\nk: v\nk: v\nk: v\n")},
      {"blocks with bodies and no END", fill("-----BEGIN X-----\nAAAA\nAAAA\nAAAA\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LE(c.text.size(), MaxCertFileBytes);
    const std::clock_t start = std::clock();
    std::string_view rest = c.text;
    int blocks = 0;
    while (decodePEM(rest, &rest)) ++blocks;
    (void)certificateDER(c.text);
    const double seconds = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
    // A few milliseconds in a release build and at most a second or two of
    // CPU with the sanitizers; reading with a rescan per BEGIN line took
    // minutes here.
    EXPECT_LT(seconds, 8.0) << blocks << " blocks";
  }
}

TEST(Pem, EncodesInSixtyFourCharacterLinesAndRoundTrips) {
  PemBlock block{"CERTIFICATE", {{"DEK-Info", "x"}, {"Proc-Type", "4,ENCRYPTED"}}, std::string(100, '\x7f')};
  const std::string pem = encodePEM(block);
  EXPECT_TRUE(pem.starts_with("-----BEGIN CERTIFICATE-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: x\n\n"));
  EXPECT_TRUE(pem.ends_with("\n-----END CERTIFICATE-----\n"));
  const auto body = pem.find("\n\n") + 2;
  EXPECT_EQ(pem.find('\n', body) - body, 64u);
  auto again = decodePEM(pem);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Bytes, block.Bytes);
  EXPECT_EQ(again->header("Proc-Type"), "4,ENCRYPTED");
}

TEST(CertificateFile, SizesAndTheFirstPemBlock) {
  EXPECT_EQ(checkFileSize("caCertificate", "").error().message(), "caCertificate: file is empty");
  EXPECT_TRUE(checkFileSize("certificate", std::string(MaxCertFileBytes, 'x')));
  EXPECT_EQ(checkFileSize("certificate", std::string(MaxCertFileBytes + 1, 'x')).error().message(),
            "certificate: file is larger than 1 MiB");

  const std::string pem = fixture("ca.pem");
  const std::string der = fixture("ca.der");
  ASSERT_FALSE(der.empty());
  EXPECT_EQ(certificateDER(pem).value(), der);
  EXPECT_EQ(certificateDER(der).value(), der);
  EXPECT_EQ(certificateDER(fixture("key_first.pem")).error().message(), "expected a PEM CERTIFICATE block");
  EXPECT_EQ(certificateDER("-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n").error().message(),
            "file is empty");
  EXPECT_TRUE(looksLikePEM("xx-----BEGIN"));
  EXPECT_FALSE(looksLikePEM("----BEGIN"));
}

TEST(RemovableReference, StoreThenThumbprintThenOwnership) {
  const std::string thumb(40, 'A');
  struct Case {
    const char* name;
    vpnconn::CertRef ref;
    std::string want;  // empty: removable
  };
  const Case cases[] = {
      {"user store", {"CurrentUser\\My", thumb, "", {}, true}, ""},
      {"machine store", {"LocalMachine\\My", thumb, "", {}, true}, ""},
      {"lower-case hex", {"CurrentUser\\Root", std::string(40, 'a'), "", {}, true}, ""},
      {"intermediate store", {"CurrentUser\\CA", thumb, "", {}, true}, "unknown certificate store"},
      {"store name case", {"currentuser\\my", thumb, "", {}, true}, "unknown certificate store"},
      {"39 digits", {"CurrentUser\\My", std::string(39, 'A'), "", {}, true}, "invalid certificate thumbprint"},
      {"not hex", {"CurrentUser\\My", std::string(40, 'G'), "", {}, true}, "invalid certificate thumbprint"},
      {"not owned", {"CurrentUser\\My", thumb, "", {}, false}, ErrCertKept.message()},
  };
  for (const auto& c : cases) {
    auto r = checkRemovable(c.ref);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.want) << c.name;
    }
  }
  EXPECT_TRUE(checkRemovable({"CurrentUser\\My", thumb, "", {}, false}).error().is(ErrCertKept));
}

TEST(DistinguishedName, EscapesWhatRfc4514Asks) {
  EXPECT_EQ(escapeDNValue("Road, Warrior"), "Road\\, Warrior");
  EXPECT_EQ(escapeDNValue("a+b\"c\\d<e>f;g"), "a\\+b\\\"c\\\\d\\<e\\>f\\;g");
  EXPECT_EQ(escapeDNValue("#lead and trail "), "\\#lead and trail\\ ");
  EXPECT_EQ(escapeDNValue(" x#"), "\\ x#");
  EXPECT_EQ(escapeDNValue(std::string("a\0b", 3)), "a\\00b");
  EXPECT_EQ(escapeDNValue("Zürich"), "Zürich");
}

}  // namespace
}  // namespace certstore
