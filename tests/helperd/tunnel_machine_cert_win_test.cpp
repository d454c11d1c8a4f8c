// Machine certificates through the real crypt32 (Wine's, in the cross
// build): PKCS #12 files OpenSSL made at build time go into
// LocalMachine\My.

#include <windows.h>
// after windows.h
#include <gtest/gtest.h>

#include "base/time.h"
#include "cert_fixtures.h"
#include "certstore/certstore.h"
#include "helperd/tunnels_win.h"
#include "support/temp_dir.h"

namespace helperd::win {
namespace {

using certstore::testing::fixture;
using certstore::testing::fixtureInfo;
using certstore::testing::kPassphrase;

// Drives one machine-wide store by two routes: the service's operations in ops, and certstore
// directly. The store outlives a test, and an import's Owned flag depends on whether the
// certificate was already there, so a test that adds one has to take it out again or the next run
// starts from a different state.
class MachineCertificates : public ::testing::Test {
 protected:
  // Declared ahead of ops, whose initialiser uses this path; members are also destroyed in
  // reverse, so ops goes before the directory does.
  testsupport::TempDir dir;
  // No tunnel is made here: the runtime is never asked.
  std::shared_ptr<TunnelOps> ops = NewWindowsTunnels({.root = dir / "tunnels"});
  base::Context ctx = base::Context::background();
};

TEST_F(MachineCertificates, ImportedWithTheirKeyAndDescribed) {
  const auto info = fixtureInfo("client");
  ASSERT_FALSE(info.thumbprint.empty()) << "fixtures missing";
  auto ref = ops->ImportMachineCert(ctx, {fixture("client.p12"), kPassphrase});
  ASSERT_TRUE(ref) << ref.error().message();
  EXPECT_EQ(ref->Store, "LocalMachine\\My");
  EXPECT_EQ(ref->Thumbprint, info.thumbprint);
  EXPECT_EQ(ref->Subject, info.subject) << "RFC 4514 order and escaping";
  // The outer parentheses keep the macro from splitting the braced value at its commas.
  EXPECT_EQ(ref->NotAfter, (base::Time{info.notAfterUnix, 0, 0}));
  EXPECT_TRUE(ref->Owned);

  // Importing the same file twice is no error: the same thumbprint comes back, and only Owned
  // tells the two results apart.
  auto again = ops->ImportMachineCert(ctx, {fixture("client.p12"), kPassphrase});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->Thumbprint, ref->Thumbprint);
  EXPECT_FALSE(again->Owned) << "it was there before the second import";

  // The test leaves the machine store as it found it.
  EXPECT_TRUE(certstore::NewPlatformStores()->RemoveCertificate(
      {ref->Store, ref->Thumbprint, ref->Subject, ref->NotAfter, ref->Owned}));
}

TEST_F(MachineCertificates, BadFilesAndPassphrasesAreClearErrors) {
  struct Case {
    const char* what;
    std::string data, passphrase, want;
  };
  // Wrong for the fixtures on purpose, and distinctive: the expected messages contain the word
  // "passphrase" themselves, so only the whole string can show a leak.
  const std::string pass = "the passphrase 7Zq";
  // A truncated file gets the same answer as a wrong passphrase, while the PEM and empty rows are
  // answered about the file although their passphrase is wrong too.
  const Case cases[] = {
      {"wrong passphrase", fixture("client.p12"), pass,
       "import machine certificate: certificatePassphrase: the certificate could not be opened; check the file "
       "and passphrase"},
      {"PEM file", fixture("client_bundle.pem"), pass,
       "import machine certificate: certificate: Windows needs a .pfx/.p12 file that contains the certificate and "
       "its private key"},
      {"cut short", fixture("client.p12").substr(0, 300), pass,
       "import machine certificate: certificatePassphrase: the certificate could not be opened; check the file "
       "and passphrase"},
      {"empty", "", pass, "import machine certificate: certificate: file is empty"},
  };
  for (const auto& c : cases) {
    auto r = ops->ImportMachineCert(ctx, {c.data, c.passphrase});
    ASSERT_FALSE(r) << c.what;
    const auto* remote = r.error().as<ipc::RemoteError>();
    ASSERT_NE(remote, nullptr) << c.what;
    EXPECT_EQ(remote->Code, "import_failed") << c.what;
    EXPECT_EQ(remote->Message, c.want) << c.what;
    // Searches the error's full text, which need not equal the Message compared above.
    EXPECT_EQ(r.error().message().find(pass), std::string::npos) << c.what << ": the passphrase is never repeated";
  }
}

// The service removes only what its own import added: a certificate that
// reached LocalMachine\My another way stays, whoever asks.
TEST_F(MachineCertificates, OnlyThoseTheServiceAddedAreRemoved) {
  const auto info = fixtureInfo("client");
  ASSERT_FALSE(info.thumbprint.empty()) << "fixtures missing";
  auto stores = certstore::NewPlatformStores();
  auto other = stores->ImportPKCS12(fixture("client.p12"), kPassphrase, true);
  ASSERT_TRUE(other) << other.error().message();
  // Must be true, or the certificate was in the store beforehand and the removal below would take
  // one this test did not add.
  ASSERT_TRUE(other->Owned);
  auto kept = ops->RemoveMachineCert(ctx, info.thumbprint);
  ASSERT_FALSE(kept);
  const auto* remote = kept.error().as<ipc::RemoteError>();
  ASSERT_NE(remote, nullptr) << kept.error().message();
  EXPECT_EQ(remote->Code, "cert_kept");
  // Import serves as a presence check: Owned is false when the certificate was already there, so
  // nothing new needs removing.
  auto still = stores->ImportPKCS12(fixture("client.p12"), kPassphrase, true);
  ASSERT_TRUE(still) << still.error().message();
  EXPECT_FALSE(still->Owned) << "it is still in the store";
  // Clears the store for the second half; otherwise the service's own import would come back with
  // Owned false.
  ASSERT_TRUE(stores->RemoveCertificate(*other));

  auto ref = ops->ImportMachineCert(ctx, {fixture("client.p12"), kPassphrase});
  ASSERT_TRUE(ref) << ref.error().message();
  ASSERT_TRUE(ref->Owned);
  // The thumbprint is the one refused above; what differs is that the service did the import this
  // time.
  ASSERT_TRUE(ops->RemoveMachineCert(ctx, ref->Thumbprint));
  // The same check the other way round: Owned is true because the certificate was gone, which also
  // means this import put it back and it has to be removed once more.
  auto gone = stores->ImportPKCS12(fixture("client.p12"), kPassphrase, true);
  ASSERT_TRUE(gone) << gone.error().message();
  EXPECT_TRUE(gone->Owned) << "the service's own went";
  EXPECT_TRUE(stores->RemoveCertificate(*gone));
}

}  // namespace
}  // namespace helperd::win
