// The Windows stores over the real crypt32 under Wine: system stores, PFX
// import, find by hash, add dispositions and deletion, with certificates
// OpenSSL made at build time. The keys the PFX import creates are checked
// in their containers, so a stray key shows.

#include <windows.h>
// after windows.h
#include <gtest/gtest.h>
#include <wincrypt.h>

#include <vector>

#include "base/encoding.h"
#include "cert_fixtures.h"
#include "certstore/win_crypt.h"
#include "vpnconn/connection_builders.h"

namespace certstore {
namespace {

using testing::fixture;
using testing::fixtureInfo;
using testing::kPassphrase;

// The real calls, noting the key containers every PFX import made.
class RecordingCrypt final : public WinCrypt {
 public:
  // The wrapped object is shared by the forwarding calls below, so a store or certificate that one
  // call hands out goes back to the same implementation for reading and release.
  std::shared_ptr<WinCrypt> real = NewWinCrypt();
  // Filled in call order and never cleared here, so a test that imports twice through one object
  // finds the first import's key at index 0 and the second's at index 1.
  std::vector<KeyProvInfo> importedKeys;

  // The import itself is untouched: the result, error or store, is returned just as the real call
  // gave it. A failed import adds nothing to importedKeys. The keys are noted here because the
  // caller may delete them before it returns, and the test then still needs their container names.
  base::Result<Store> PFXImport(std::string_view pfx, const std::u16string& pw, std::uint32_t flags) override {
    auto s = real->PFXImport(pfx, pw, flags);
    if (s) {
      // Each call is given the certificate the last one returned, and the loop runs on to null
      // without leaving early, so this code holds no certificate afterwards that it would have to
      // free.
      for (auto c = real->EnumCertificates(*s, nullptr); c != nullptr; c = real->EnumCertificates(*s, c)) {
        // A certificate without key provider information is passed over, so the size of
        // importedKeys counts certificates that name a key, not all certificates in the file.
        if (auto k = real->GetKeyProvInfo(c)) importedKeys.push_back(*k);
      }
    }
    return s;
  }
  base::Result<Store> OpenSystemStore(std::uint32_t l, const std::u16string& n) override {
    return real->OpenSystemStore(l, n);
  }
  void CloseStore(Store s) override { real->CloseStore(s); }
  Cert EnumCertificates(Store s, Cert p) override { return real->EnumCertificates(s, p); }
  void FreeCertificate(Cert c) override { real->FreeCertificate(c); }
  Cert FindBySHA1(Store s, const std::vector<std::uint8_t>& h) override { return real->FindBySHA1(s, h); }
  base::Result<void> AddCertificate(Store s, Cert c, std::uint32_t d) override { return real->AddCertificate(s, c, d); }
  base::Result<void> DeleteCertificate(Cert c) override { return real->DeleteCertificate(c); }
  base::Result<void> CommitStore(Store s) override { return real->CommitStore(s); }
  base::Result<Cert> CreateCertificate(std::string_view der) override { return real->CreateCertificate(der); }
  std::string Encoded(Cert c) override { return real->Encoded(c); }
  std::string SHA1(Cert c) override { return real->SHA1(c); }
  base::Result<CertInfo> Describe(Cert c) override { return real->Describe(c); }
  bool HasKeyProvInfo(Cert c) override { return real->HasKeyProvInfo(c); }
  std::optional<KeyProvInfo> GetKeyProvInfo(Cert c) override { return real->GetKeyProvInfo(c); }
  base::Result<void> AcquireContext(const KeyProvInfo& k, std::uint32_t f) override {
    return real->AcquireContext(k, f);
  }
  base::Result<NCryptHandle> NCryptOpenStorageProvider(const std::u16string& p) override {
    return real->NCryptOpenStorageProvider(p);
  }
  base::Result<NCryptHandle> NCryptOpenKey(NCryptHandle p, const std::u16string& n, std::uint32_t s,
                                           std::uint32_t f) override {
    return real->NCryptOpenKey(p, n, s, f);
  }
  base::Result<void> NCryptDeleteKey(NCryptHandle k) override { return real->NCryptDeleteKey(k); }
  void NCryptFreeObject(NCryptHandle h) override { real->NCryptFreeObject(h); }
};

// Whether a key container still exists (legacy providers; Wine's PFX
// import uses them).
bool keyExists(const WinCrypt::KeyProvInfo& k) {
  HCRYPTPROV prov = 0;
  // Opening without CRYPT_NEWKEYSET never creates a container, so the check cannot bring about
  // what it looks for. Of the recorded flags just the machine keyset bit is passed on, because it
  // selects where the container is looked up. The casts work because wchar_t is 16 bits wide on
  // Windows, like char16_t.
  if (!CryptAcquireContextW(&prov, reinterpret_cast<const wchar_t*>(k.Container.c_str()),
                            reinterpret_cast<const wchar_t*>(k.Provider.c_str()), k.ProvType,
                            k.Flags & CRYPT_MACHINE_KEYSET)) {
    // Every failure to open counts as a missing key, whatever the error code says.
    return false;
  }
  // This closes the handle and leaves the container in place, so the check can be repeated on the
  // same key.
  CryptReleaseContext(prov, 0);
  return true;
}

// Direct access to a system store of the current user, for arranging and
// checking what the stores did. Each operation opens the store afresh and
// closes it again, which is when a registry store writes its changes.
class UserStore {
 public:
  // The pointer is kept, not the text, so the name must outlive the object; the tests pass string
  // literals.
  explicit UserStore(const wchar_t* name) : name_(name) {}

  // The answer is taken before the context is freed, and the context is freed before with() closes
  // the store.
  bool has(const std::string& thumbprint) const {
    return with([&](HCERTSTORE h) {
      auto c = find(h, thumbprint);
      if (c != nullptr) CertFreeCertificateContext(c);
      return c != nullptr;
    });
  }
  // Tells whether the certificate carries the key property, which is a separate question from
  // whether the container it names still exists; keyExists answers that one.
  bool hasKey(const std::string& thumbprint) const {
    return with([&](HCERTSTORE h) {
      auto c = find(h, thumbprint);
      DWORD size = 0;
      // With a null buffer the call reports just the size, and it succeeds when the property is
      // present. The null test comes first so that a certificate that was not found is never
      // queried.
      const bool key = c != nullptr && CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size);
      if (c != nullptr) CertFreeCertificateContext(c);
      return key;
    });
  }
  // Puts the store into a known state before a test and tidies up after it.
  // CertDeleteCertificateFromStore frees the context it is given, so there is no separate free
  // here, unlike in has() and hasKey().
  void remove(const std::string& thumbprint) const {
    with([&](HCERTSTORE h) {
      while (auto c = find(h, thumbprint)) CertDeleteCertificateFromStore(c);
      return CertControlStore(h, 0, CERT_STORE_CTRL_COMMIT, nullptr) != 0;
    });
  }
  // Adds the bare certificate: encoded bytes carry no key property, so hasKey() is false
  // afterwards.
  bool addEncoded(const std::string& der) const {
    return with([&](HCERTSTORE h) {
      // CERT_STORE_ADD_NEW fails when the certificate is already in the store, so a test calls
      // remove() first. The null last argument asks for no context back, which leaves nothing to
      // free.
      return CertAddEncodedCertificateToStore(h, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                              static_cast<DWORD>(der.size()), CERT_STORE_ADD_NEW, nullptr) &&
             CertControlStore(h, 0, CERT_STORE_CTRL_COMMIT, nullptr);
    });
  }

 private:
  // Runs fn on a freshly opened store and returns its result. The handle is valid just during that
  // call, so fn must free its contexts and let none of them escape. A store that cannot be opened
  // gives false without fn being run.
  template <class Fn>
  bool with(Fn fn) const {
    HCERTSTORE h = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, name_);
    if (h == nullptr) return false;
    const bool r = fn(h);
    CertCloseStore(h, 0);
    return r;
  }
  // The caller owns the context returned and must free it or hand it to a call that does. Null
  // means no match.
  static PCCERT_CONTEXT find(HCERTSTORE h, const std::string& thumbprint) {
    auto hash = base::decodeHex(thumbprint).value();
    // The blob points into hash and copies nothing, so hash has to stay alive until the search
    // returns.
    CRYPT_HASH_BLOB blob{static_cast<DWORD>(hash.size()), hash.data()};
    return CertFindCertificateInStore(h, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &blob,
                                      nullptr);
  }

  const wchar_t* name_;
};

std::string clientDER() {
  auto block = fixture("client.pem");
  return certificateDER(block).value();
}

// Each file goes through the whole cycle: import into a store without the certificate, import
// again, then remove by the first reference. The first import owns the certificate, the second
// finds it there and does not.
TEST(WindowsStoresUnderWine, ImportingTheSamePkcs12TwiceOwnsItOnceAndLeavesNoStrayKey) {
  const auto info = fixtureInfo("client");
  const UserStore my(L"My");
  for (const char* file : {"client.p12", "client_3des.p12", "client_nopass.p12"}) {
    SCOPED_TRACE(file);
    // A certificate left by an earlier run that stopped at a failed ASSERT would make the first
    // import report Owned as false.
    my.remove(info.thumbprint);
    auto api = std::make_shared<RecordingCrypt>();
    auto stores = NewWindowsStores(api);
    const std::string pass = std::string(file) == "client_nopass.p12" ? "" : kPassphrase;

    auto first = stores->ImportPKCS12(fixture(file), pass, false);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_TRUE(first->Owned);
    EXPECT_EQ(first->Store, "CurrentUser\\My");
    EXPECT_EQ(first->Thumbprint, info.thumbprint);
    EXPECT_EQ(first->Subject, info.subject);
    EXPECT_EQ(first->NotAfter, (base::Time{info.notAfterUnix, 0, 0}));
    EXPECT_TRUE(my.hasKey(info.thumbprint));
    // The index below needs this entry, and exactly one shows that the file brought in a single
    // key.
    ASSERT_EQ(api->importedKeys.size(), 1u);
    const auto firstKey = api->importedKeys[0];
    EXPECT_TRUE(keyExists(firstKey)) << "the stored certificate keeps its key";

    auto second = stores->ImportPKCS12(fixture(file), pass, false);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_FALSE(second->Owned);
    ASSERT_EQ(api->importedKeys.size(), 2u);
    // The two imports may name the same container. Then the second key is the first one, which
    // must survive, so its absence is demanded just when the names differ.
    if (api->importedKeys[1].Container != firstKey.Container) {
      EXPECT_FALSE(keyExists(api->importedKeys[1])) << "the second import's key is gone";
    }
    // Clearing up after the second import must not touch the key that the stored certificate uses.
    EXPECT_TRUE(keyExists(firstKey));

    // The first reference is the owned one, so removing by it deletes the certificate and its
    // container.
    ASSERT_TRUE(stores->RemoveCertificate(*first));
    EXPECT_FALSE(my.has(info.thumbprint));
    EXPECT_FALSE(keyExists(firstKey)) << "removal takes the key along";
  }
}

TEST(WindowsStoresUnderWine, RefusedFilesLeaveNoKeyBehind) {
  struct Case {
    const char* name;
    std::string file, passphrase, want;
  };
  // The wrong passphrase and the bare DER certificate share one message, while a PEM file gets its
  // own, which names the expected format.
  const Case cases[] = {
      {"wrong passphrase", "client.p12", "wrong",
       "certificatePassphrase: the certificate could not be opened; check the file and passphrase"},
      {"PEM file", "client_bundle.pem", "",
       "certificate: Windows needs a .pfx/.p12 file that contains the certificate and its private key"},
      {"DER certificate", "ca.der", "",
       "certificatePassphrase: the certificate could not be opened; check the file and passphrase"},
  };
  for (const auto& c : cases) {
    auto api = std::make_shared<RecordingCrypt>();
    auto r = NewWindowsStores(api)->ImportPKCS12(fixture(c.file), c.passphrase, false);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
    // When PFXImport itself fails the list is empty and this loop has nothing to check; it matters
    // for a file that opened and was refused afterwards.
    for (const auto& k : api->importedKeys) EXPECT_FALSE(keyExists(k)) << c.name;
  }
  // Wine's PFX import refuses a file without a key, which Windows opens;
  // either way nothing is imported.
  auto caOnly = NewWindowsStores(NewWinCrypt())->ImportPKCS12(fixture("ca_only.p12"), "", false);
  ASSERT_FALSE(caOnly);
  EXPECT_TRUE(caOnly.error().message() == "certificate: the file contains no client certificate with a private key" ||
              caOnly.error().message() ==
                  "certificatePassphrase: the certificate could not be opened; check the file and passphrase")
      << caOnly.error().message();
}

// A certificate that was in the store before the import stays the user's: the reference comes back
// not owned, and removing by it is refused with ErrCertKept.
TEST(WindowsStoresUnderWine, ACertificateThatWasThereGetsItsKeyAndIsKept) {
  const auto info = fixtureInfo("client");
  const UserStore my(L"My");
  my.remove(info.thumbprint);
  ASSERT_TRUE(my.addEncoded(clientDER()));
  // Confirms the starting point, a certificate present without a key, before the import runs.
  ASSERT_FALSE(my.hasKey(info.thumbprint));

  auto stores = NewWindowsStores(NewWinCrypt());
  auto ref = stores->ImportPKCS12(fixture("client.p12"), kPassphrase, false);
  ASSERT_TRUE(ref) << ref.error().message();
  EXPECT_FALSE(ref->Owned);
  // Wine drops the key property when a certificate is replaced, so whether
  // the key got attached is shown with the fake calls instead
  // (WindowsStores.ACertificateWithoutItsKeyGetsItAndStaysNotOwned).
  EXPECT_TRUE(my.has(info.thumbprint));
  EXPECT_TRUE(stores->RemoveCertificate(*ref).error().is(ErrCertKept));
  EXPECT_TRUE(my.has(info.thumbprint));
  // RemoveCertificate declined to delete it, so the test takes out what it planted by going to the
  // store directly.
  my.remove(info.thumbprint);
}

TEST(WindowsStoresUnderWine, CACertificateInPemAndDerIsOneCertificate) {
  const auto info = fixtureInfo("ca");
  const UserStore root(L"Root");
  root.remove(info.thumbprint);
  auto stores = NewWindowsStores(NewWinCrypt());

  // Padded to exactly MaxCertFileBytes, the file is still accepted, so the limit is inclusive. The
  // same file one byte longer is refused further down.
  auto pem = stores->ImportCACertificate(testing::paddedTo(fixture("ca.pem"), MaxCertFileBytes));
  ASSERT_TRUE(pem) << pem.error().message();
  EXPECT_TRUE(pem->Owned);
  EXPECT_EQ(pem->Store, "CurrentUser\\Root");
  EXPECT_EQ(pem->Thumbprint, info.thumbprint);
  EXPECT_EQ(pem->Subject, info.subject);
  EXPECT_EQ(pem->NotAfter.unixSec, info.notAfterUnix);
  EXPECT_TRUE(root.has(info.thumbprint));

  // The same certificate in the other encoding yields the same thumbprint, so it counts as already
  // present and the reference is not owned.
  auto der = stores->ImportCACertificate(fixture("ca.der"));
  ASSERT_TRUE(der) << der.error().message();
  EXPECT_FALSE(der->Owned);
  EXPECT_EQ(der->Thumbprint, pem->Thumbprint);

  EXPECT_EQ(stores->ImportCACertificate(fixture("key_first.pem")).error().message(),
            "caCertificate: expected a PEM CERTIFICATE block");
  EXPECT_EQ(stores->ImportCACertificate(testing::paddedTo(fixture("ca.pem"), MaxCertFileBytes + 1)).error().message(),
            "caCertificate: file is larger than 1 MiB");
  // Short binary input gets the X.509 message and not the one about PEM blocks.
  EXPECT_EQ(stores->ImportCACertificate("\x30\x03\x02\x01\x01").error().message(),
            "caCertificate: not a readable X.509 certificate");

  // Both references name the same certificate, but the one that does not own it cannot remove it.
  // This runs before the owning reference is used, while the certificate is still there to be
  // kept.
  EXPECT_TRUE(stores->RemoveCertificate(*der).error().is(ErrCertKept));
  ASSERT_TRUE(stores->RemoveCertificate(*pem));
  EXPECT_FALSE(root.has(info.thumbprint));
}

}  // namespace
}  // namespace certstore
