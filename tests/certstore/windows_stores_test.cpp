// The Windows stores' logic over a fake of the CryptoAPI and CNG calls:
// the key clean-up paths Wine cannot show (CNG keys, machine keys, failed
// deletions), a declined root confirmation, and that every handle is
// released on every path. The real calls run in windows_stores_win_test.

#include <gtest/gtest.h>

#include "fake_win_crypt.h"

namespace certstore {
namespace {

using testing::FakeWinCrypt;
using namespace wincrypt;

const std::u16string kMy = u"My";

struct Fixture {
  std::shared_ptr<FakeWinCrypt> api = std::make_shared<FakeWinCrypt>();
  std::shared_ptr<Stores> stores = NewWindowsStores(api);

  Fixture() {
    // The file: a CA certificate without a key, the client certificate with
    // a CNG key, then another certificate with a legacy key.
    api->pfx = {
        {"Cca", "CN=CA", std::nullopt},
        {"Cclient", "CN=client", WinCrypt::KeyProvInfo{u"client", u"Microsoft Software Key Storage Provider", 0, 0, 0}},
        {"Cother", "CN=other",
         WinCrypt::KeyProvInfo{u"other", u"Microsoft Enhanced Cryptographic Provider v1.0", 1, MachineKeyset, 1}},
    };
  }
  ~Fixture() {
    EXPECT_EQ(api->openStores(), 0) << "store handles left open";
    EXPECT_EQ(api->openCerts(), 0) << "certificate contexts left open";
    EXPECT_EQ(api->openNCrypt(), 0) << "CNG handles left open";
  }
};

TEST(WindowsStores, SecondImportOfTheSameFileDeletesTheKeysItMade) {
  Fixture f;
  auto first = f.stores->ImportPKCS12("pfx", "pw", false);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->Owned);
  EXPECT_EQ(first->Store, "CurrentUser\\My");
  EXPECT_EQ(first->Subject, "CN=client");
  EXPECT_EQ(first->Thumbprint, upperHex(FakeWinCrypt::hashOf("Cclient")));
  EXPECT_EQ(f.api->lastPfxFlags, UserKeyset);
  EXPECT_EQ(f.api->lastPassword, u"pw");
  // The client key stays with the added certificate; the other key goes
  // through its legacy provider, keeping the stored machine bit.
  EXPECT_EQ(f.api->containers, (std::set<std::u16string>{u"client-a"}));
  EXPECT_EQ(f.api->calls, (std::vector<std::string>{
                              "add 1", "commit", "acquire other-a " + std::to_string(DeleteKeyset | MachineKeyset)}));

  f.api->calls.clear();
  auto second = f.stores->ImportPKCS12("pfx", "pw", false);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_FALSE(second->Owned);
  EXPECT_EQ(second->Thumbprint, first->Thumbprint);
  EXPECT_EQ(f.api->containers, (std::set<std::u16string>{u"client-a"})) << "no stray key from the second import";
  EXPECT_EQ(f.api->calls, (std::vector<std::string>{
                              "provider Microsoft Software Key Storage Provider", "open key client-b 0 0", "delete key",
                              "free", "acquire other-b " + std::to_string(DeleteKeyset | MachineKeyset)}));
  EXPECT_EQ(f.api->store(SystemStoreCurrentUser, kMy).size(), 1u);
}

TEST(WindowsStores, MachineImportUsesMachineKeysAndTheMachineStore) {
  Fixture f;
  ASSERT_TRUE(f.stores->ImportPKCS12("pfx", "pw", true));
  EXPECT_EQ(f.api->lastPfxFlags, MachineKeyset);
  EXPECT_EQ(f.api->store(SystemStoreLocalMachine, kMy).size(), 1u);
  EXPECT_TRUE(f.api->store(SystemStoreCurrentUser, kMy).empty());
  f.api->calls.clear();
  auto again = f.stores->ImportPKCS12("pfx", "pw", true);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Store, "LocalMachine\\My");
  EXPECT_EQ(f.api->calls.at(1), "open key client-b 0 " + std::to_string(NCryptMachineKey));
}

TEST(WindowsStores, ACertificateWithoutItsKeyGetsItAndStaysNotOwned) {
  Fixture f;
  f.api->store(SystemStoreCurrentUser, kMy).push_back({"Cclient", "CN=client", std::nullopt});
  auto ref = f.stores->ImportPKCS12("pfx", "pw", false);
  ASSERT_TRUE(ref);
  EXPECT_FALSE(ref->Owned);
  EXPECT_EQ(f.api->calls.front(), "add " + std::to_string(AddReplaceExisting));
  EXPECT_TRUE(f.api->store(SystemStoreCurrentUser, kMy).front().key.has_value());
  EXPECT_TRUE(f.api->containers.count(u"client-a"));
  EXPECT_TRUE(f.stores->RemoveCertificate(*ref).error().is(ErrCertKept));
  EXPECT_EQ(f.api->store(SystemStoreCurrentUser, kMy).size(), 1u);
}

TEST(WindowsStores, EveryFailedImportDeletesEveryKeyItMade) {
  struct Case {
    const char* name;
    void (*arrange)(Fixture&);
    std::string want;
  };
  const Case cases[] = {
      {"store cannot be opened", [](Fixture& f) { f.api->failOpen = true; },
       "open certificate store CurrentUser\\My: access denied"},
      {"add refused", [](Fixture& f) { f.api->failAdd = true; },
       "add certificate to CurrentUser\\My: the operation was canceled by the user"},
      {"no certificate with a key",
       [](Fixture& f) {  // the keyed certificates do not parse
         f.api->pfx[1].subject.clear();
         f.api->pfx[2].subject.clear();
       },
       "certificate: the file contains no client certificate with a private key"},
  };
  for (const auto& c : cases) {
    Fixture f;
    c.arrange(f);
    auto r = f.stores->ImportPKCS12("pfx", "pw", false);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
    EXPECT_TRUE(f.api->containers.empty()) << c.name;
  }
}

TEST(WindowsStores, RefusalsBeforeWindowsIsAsked) {
  Fixture f;
  struct Case {
    std::string data, passphrase, want;
  };
  const Case cases[] = {
      {"", "pw", "certificate: file is empty"},
      {std::string(MaxCertFileBytes + 1, 'x'), "pw", "certificate: file is larger than 1 MiB"},
      {"bag -----BEGIN CERTIFICATE-----", "pw",
       "certificate: Windows needs a .pfx/.p12 file that contains the certificate and its private key"},
      {"pfx", std::string("p\0w", 3), "certificatePassphrase: contains invalid characters"},
      {"pfx", "wrong", "certificatePassphrase: the certificate could not be opened; check the file and passphrase"},
  };
  for (const auto& c : cases) {
    auto r = f.stores->ImportPKCS12(c.data, c.passphrase, false);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
  EXPECT_TRUE(f.api->containers.empty());
  EXPECT_EQ(f.api->lastPassword, u"wrong") << "only the last case reached Windows";
}

TEST(WindowsStores, PassphraseReachesWindowsAsUtf16) {
  Fixture f;
  f.api->pfxPassword = u"gr\u00fc\u00df";
  EXPECT_TRUE(f.stores->ImportPKCS12("pfx", "gr\xc3\xbc\xc3\x9f", false));
}

TEST(WindowsStores, CNGKeyDeletionIsBestEffortAndReleasesItsHandles) {
  for (bool failDelete : {false, true}) {
    Fixture f;
    f.api->failNCryptDelete = failDelete;
    ASSERT_TRUE(f.stores->ImportPKCS12("pfx", "pw", false));
    f.api->calls.clear();
    auto again = f.stores->ImportPKCS12("pfx", "pw", false);
    ASSERT_TRUE(again) << "a key that cannot be deleted fails nothing";
    const std::vector<std::string> cng(f.api->calls.begin() + 2, f.api->calls.end() - 1);
    if (failDelete) {
      EXPECT_EQ(cng, (std::vector<std::string>{"delete key", "free", "free"})) << "key, then provider";
    } else {
      EXPECT_EQ(cng, (std::vector<std::string>{"delete key", "free"})) << "provider only";
    }
  }
  Fixture f;
  f.api->failNCryptProvider = true;
  ASSERT_TRUE(f.stores->ImportPKCS12("pfx", "pw", false));
  ASSERT_TRUE(f.stores->ImportPKCS12("pfx", "pw", false));
  EXPECT_TRUE(f.api->containers.count(u"client-b"));
}

TEST(WindowsStores, CACertificateAddedOnceAndADeclinedConfirmationIsAnError) {
  Fixture f;
  auto ref = f.stores->ImportCACertificate("Croot");
  ASSERT_TRUE(ref);
  EXPECT_TRUE(ref->Owned);
  EXPECT_EQ(ref->Store, "CurrentUser\\Root");
  EXPECT_EQ(f.api->store(SystemStoreCurrentUser, u"Root").size(), 1u);
  auto again = f.stores->ImportCACertificate("Croot");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->Owned);
  EXPECT_EQ(f.api->calls, (std::vector<std::string>{"add 1", "commit"}))
      << "a trusted certificate asks for no confirmation";

  f.api->failAdd = true;
  auto declined = f.stores->ImportCACertificate("Cother");
  ASSERT_FALSE(declined);
  EXPECT_EQ(declined.error().message(),
            "add CA certificate (the confirmation may have been declined): the operation was canceled by the user");
  EXPECT_EQ(f.stores->ImportCACertificate("xyz").error().message(), "caCertificate: not a readable X.509 certificate");
}

TEST(WindowsStores, RemovingDeletesTheKeyThenTheCertificate) {
  Fixture f;
  auto ref = f.stores->ImportPKCS12("pfx", "pw", true);
  ASSERT_TRUE(ref);
  f.api->calls.clear();
  ASSERT_TRUE(f.stores->RemoveCertificate(*ref));
  EXPECT_TRUE(f.api->store(SystemStoreLocalMachine, kMy).empty());
  EXPECT_TRUE(f.api->containers.empty());
  EXPECT_EQ(f.api->calls.at(1), "open key client-a 0 " + std::to_string(NCryptMachineKey));
  EXPECT_TRUE(f.stores->RemoveCertificate(*ref)) << "absent is removed";

  auto user = f.stores->ImportPKCS12("pfx", "pw", false);
  ASSERT_TRUE(user);
  f.api->failDelete = true;
  EXPECT_EQ(f.stores->RemoveCertificate(*user).error().message(),
            "remove certificate from CurrentUser\\My: access denied");
  f.api->failDelete = false;
  f.api->failOpen = true;
  EXPECT_EQ(f.stores->RemoveCertificate(*user).error().message(),
            "open certificate store CurrentUser\\My: access denied");
}

}  // namespace
}  // namespace certstore
