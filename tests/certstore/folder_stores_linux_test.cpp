// The Linux stores over real folders, with certificates OpenSSL made at
// build time.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "base/text.h"
#include "cert_fixtures.h"
#include "certstore/folder_stores.h"
#include "support/temp_dir.h"
#include "vpnconn/connection_builders.h"

namespace certstore {
namespace {

using testing::fixture;
using testing::fixtureInfo;
using testing::kPassphrase;
using vpnconn::testing::fieldsOf;

struct Folders {
  testsupport::TempDir dir;
  FolderStores stores{dir / "user", dir / "machine"};

  std::set<std::string> files(std::string_view store) const {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(stores.folderOf(store), ec)) {
      out.insert(e.path().filename().string());
    }
    return out;
  }
};

unsigned mode(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(FolderStores, ImportingTheSamePkcs12TwiceOwnsItOnceAndLeavesNoStrayKey) {
  const auto info = fixtureInfo("client");
  for (const char* file : {"client.p12", "client_3des.p12", "client_nopass.p12"}) {
    SCOPED_TRACE(file);
    Folders f;
    const std::string pass = std::string(file) == "client_nopass.p12" ? "" : kPassphrase;
    auto first = f.stores.ImportPKCS12(fixture(file), pass, false);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_TRUE(first->Owned);
    EXPECT_EQ(first->Store, "CurrentUser\\My");
    EXPECT_EQ(first->Thumbprint, info.thumbprint);
    EXPECT_EQ(first->Subject, info.subject);
    EXPECT_EQ(first->NotAfter, (base::Time{info.notAfterUnix, 0, 0}));
    const std::set<std::string> both{info.thumbprint + ".crt", info.thumbprint + ".key"};
    EXPECT_EQ(f.files("CurrentUser\\My"), both);

    auto files = f.stores.FilesFor(*first);
    ASSERT_TRUE(files);
    std::ifstream in(files->key);
    std::string firstLine;
    std::getline(in, firstLine);
    EXPECT_EQ(firstLine, "-----BEGIN PRIVATE KEY-----");
    EXPECT_EQ(mode(files->key), 0600u);
    EXPECT_EQ(mode(files->certificate), 0600u);
    EXPECT_EQ(mode(f.stores.folderOf("CurrentUser\\My")), 0700u);

    auto second = f.stores.ImportPKCS12(fixture(file), pass, false);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_FALSE(second->Owned);
    EXPECT_EQ(second->Thumbprint, first->Thumbprint);
    EXPECT_EQ(f.files("CurrentUser\\My"), both);
  }
}

TEST(FolderStores, RefusedPkcs12FilesLeaveNothingBehind) {
  struct Case {
    const char* name;
    std::string data;
    std::string passphrase;
    std::string want;
  };
  const std::string p12 = fixture("client.p12");
  const Case cases[] = {
      {"empty", "", kPassphrase, "certificate: file is empty"},
      {"over 1 MiB", std::string(MaxCertFileBytes + 1, '\x30'), kPassphrase, "certificate: file is larger than 1 MiB"},
      {"PEM file", fixture("client_bundle.pem"), "",
       "certificate: Telvix needs a .pfx/.p12 file that contains the certificate and its private key"},
      {"armour deep inside", "\x30\x82" + std::string("-----BEGIN"), "",
       "certificate: Telvix needs a .pfx/.p12 file that contains the certificate and its private key"},
      {"NUL in passphrase", p12, std::string("a\0b", 3), "certificatePassphrase: contains invalid characters"},
      {"wrong passphrase", p12, "wrong",
       "certificatePassphrase: the certificate could not be opened; check the file and passphrase"},
      {"not PKCS #12", fixture("ca.der"), "",
       "certificatePassphrase: the certificate could not be opened; check the file and passphrase"},
      {"CA certificates only", fixture("ca_only.p12"), "",
       "certificate: the file contains no client certificate with a private key"},
  };
  for (const auto& c : cases) {
    Folders f;
    auto r = f.stores.ImportPKCS12(c.data, c.passphrase, false);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
    EXPECT_EQ(fieldsOf(r.error()).size(), 1u) << c.name;
    EXPECT_TRUE(f.files("CurrentUser\\My").empty()) << c.name;
  }
}

TEST(FolderStores, ACertificateThatWasThereGetsItsKeyButIsNeverRemoved) {
  Folders f;
  const auto info = fixtureInfo("client");
  const auto dir = f.stores.folderOf("CurrentUser\\My");
  std::filesystem::create_directories(dir);
  { std::ofstream(dir / (info.thumbprint + ".crt")) << fixture("client.pem"); }

  auto ref = f.stores.ImportPKCS12(fixture("client.p12"), kPassphrase, false);
  ASSERT_TRUE(ref) << ref.error().message();
  EXPECT_FALSE(ref->Owned);
  auto files = f.stores.FilesFor(*ref);
  ASSERT_TRUE(files);
  EXPECT_FALSE(files->key.empty());

  auto removed = f.stores.RemoveCertificate(*ref);
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().is(ErrCertKept));
  EXPECT_EQ(f.files("CurrentUser\\My").size(), 2u);
}

TEST(FolderStores, MachineCertificatesGoToTheMachineFolder) {
  Folders f;
  auto ref = f.stores.ImportPKCS12(fixture("client.p12"), kPassphrase, true);
  ASSERT_TRUE(ref) << ref.error().message();
  EXPECT_EQ(ref->Store, "LocalMachine\\My");
  EXPECT_EQ(f.files("LocalMachine\\My").size(), 2u);
  EXPECT_TRUE(f.files("CurrentUser\\My").empty());
  ASSERT_TRUE(f.stores.RemoveCertificate(*ref));
  EXPECT_TRUE(f.files("LocalMachine\\My").empty());
}

TEST(FolderStores, CACertificatesInPemAndDerAreOneCertificate) {
  Folders f;
  const auto info = fixtureInfo("ca");
  auto pem = f.stores.ImportCACertificate(fixture("ca.pem"));
  ASSERT_TRUE(pem) << pem.error().message();
  EXPECT_TRUE(pem->Owned);
  EXPECT_EQ(pem->Store, "CurrentUser\\Root");
  EXPECT_EQ(pem->Thumbprint, info.thumbprint);
  EXPECT_EQ(pem->Subject, info.subject);
  EXPECT_EQ(pem->NotAfter.unixSec, info.notAfterUnix);
  auto der = f.stores.ImportCACertificate(fixture("ca.der"));
  ASSERT_TRUE(der) << der.error().message();
  EXPECT_FALSE(der->Owned);
  EXPECT_EQ(der->Thumbprint, pem->Thumbprint);
  EXPECT_EQ(f.files("CurrentUser\\Root"), (std::set<std::string>{info.thumbprint + ".crt"}));
  EXPECT_FALSE(f.stores.FilesFor(*pem)->certificate.empty());

  EXPECT_TRUE(f.stores.RemoveCertificate(*der).error().is(ErrCertKept));
  ASSERT_TRUE(f.stores.RemoveCertificate(*pem));
  EXPECT_TRUE(f.files("CurrentUser\\Root").empty());
  EXPECT_TRUE(f.stores.RemoveCertificate(*pem)) << "an absent certificate is removed already";
}

TEST(FolderStores, CACertificateFilesThatAreRefused) {
  const std::string pem = fixture("ca.pem");
  struct Case {
    const char* name;
    std::string data;
    std::string want;  // empty: accepted
  };
  const Case cases[] = {
      {"exactly 1 MiB", testing::paddedTo(pem, MaxCertFileBytes), ""},
      {"1 MiB and 1 byte", testing::paddedTo(pem, MaxCertFileBytes + 1), "caCertificate: file is larger than 1 MiB"},
      {"empty", "", "caCertificate: file is empty"},
      {"key first", fixture("key_first.pem"), "caCertificate: expected a PEM CERTIFICATE block"},
      {"not a certificate", "\x30\x03\x02\x01\x01", "caCertificate: not a readable X.509 certificate"},
      {"DER with trailing bytes", fixture("ca.der") + "x", "caCertificate: not a readable X.509 certificate"},
  };
  for (const auto& c : cases) {
    Folders f;
    auto r = f.stores.ImportCACertificate(c.data);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
    EXPECT_TRUE(f.files("CurrentUser\\Root").empty()) << c.name;
  }
}

TEST(FolderStores, RestrictsAFolderThatWasOpen) {
  Folders f;
  const auto dir = f.stores.folderOf("CurrentUser\\Root");
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::all);
  ASSERT_TRUE(f.stores.ImportCACertificate(fixture("ca.pem")));
  EXPECT_EQ(mode(dir), 0700u);
}

TEST(FolderStores, ALinkWhereTheStoreShouldBeIsRefused) {
  Folders f;
  std::filesystem::create_directories(f.dir / "elsewhere");
  std::filesystem::create_directories(f.dir / "user");
  std::filesystem::create_directory_symlink(f.dir / "elsewhere", f.stores.folderOf("CurrentUser\\Root"));
  auto r = f.stores.ImportCACertificate(fixture("ca.pem"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::startsWith(r.error().message(), "open certificate store CurrentUser\\Root: "))
      << r.error().message();
  EXPECT_TRUE(std::filesystem::is_empty(f.dir / "elsewhere"));
}

}  // namespace
}  // namespace certstore
