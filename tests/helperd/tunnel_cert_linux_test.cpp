#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fs.h"
#include "base/process.h"
#include "helperd/tunnels.h"
#include "support/temp_dir.h"

namespace helperd {
namespace {

// A fresh PKCS #12 (certificate and key) protected with $P12PASS.
std::string makePKCS12(const std::filesystem::path& dir) {
  const std::string d = dir.string();
  auto r = base::runProcess(
      base::Context::background(), "/bin/sh",
      {"-c", "cd " + d +
                 " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                 "-subj '/CN=machine one/O=Example, Inc.' -keyout m.key -out m.pem 2>&1 && openssl pkcs12 -export "
                 "-inkey m.key -in m.pem -out m.p12 -passout env:P12PASS 2>&1"},
      {});
  if (r.error) return {};
  return base::readFile(dir / "m.p12").value_or("");
}

TEST(MachineCertificates, UnpackedIntoTheServicesOwnStore) {
  testsupport::TempDir dir;
  ::setenv("P12PASS", "correct horse", 1);
  const std::string p12 = makePKCS12(dir.path());
  ASSERT_FALSE(p12.empty());
  auto ops =
      NewPlatformTunnels({.root = (dir / "tunnels").string(), .certDir = (dir / "certs").string(), .logger = {}});
  const auto ctx = base::Context::background();

  auto ref = ops->ImportMachineCert(ctx, {p12, "correct horse"});
  ASSERT_TRUE(ref) << ref.error().message();
  EXPECT_EQ(ref->Store, "LocalMachine\\My");
  EXPECT_EQ(ref->Thumbprint.size(), 40u);
  EXPECT_EQ(ref->Subject, "O=Example\\, Inc.,CN=machine one") << "RFC 4514 order and escaping";
  EXPECT_TRUE(ref->Owned);
  bool sawKey = false;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir / "certs")) {
    struct stat st {};
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << e.path() << " is the service's alone";
    sawKey |= e.path().extension() == ".key";
  }
  EXPECT_TRUE(sawKey);

  struct Bad {
    const char* what;
    std::string data;
    std::string pass;
  };
  const Bad bad[] = {
      {"wrong passphrase", p12, "wrong horse"},
      {"not a PKCS #12", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n", "correct horse"},
      {"cut short", p12.substr(0, p12.size() / 2), "correct horse"},
  };
  for (const auto& b : bad) {
    auto r = ops->ImportMachineCert(ctx, {b.data, b.pass});
    ASSERT_FALSE(r) << b.what;
    const auto* remote = r.error().as<ipc::RemoteError>();
    EXPECT_TRUE(remote && remote->Code == "import_failed") << b.what << ": " << r.error().message();
    EXPECT_EQ(r.error().message().find(b.pass), std::string::npos) << b.what << ": the passphrase is never repeated";
  }
}

// The service removes only what its own import added: a certificate that
// reached its store another way stays, whoever asks.
TEST(MachineCertificates, OnlyThoseTheServiceAddedAreRemoved) {
  testsupport::TempDir dir;
  ::setenv("P12PASS", "correct horse", 1);
  const std::string p12 = makePKCS12(dir.path());
  ASSERT_FALSE(p12.empty());
  const auto certs = dir / "certs";
  auto ops = NewPlatformTunnels({.root = (dir / "tunnels").string(), .certDir = certs.string(), .logger = {}});
  const auto ctx = base::Context::background();
  auto ref = ops->ImportMachineCert(ctx, {p12, "correct horse"});
  ASSERT_TRUE(ref) << ref.error().message();
  const auto crt = certs / "my" / (ref->Thumbprint + ".crt");
  const auto key = certs / "my" / (ref->Thumbprint + ".key");
  ASSERT_TRUE(std::filesystem::exists(crt) && std::filesystem::exists(key));

  // Not on the service's list (as one put there another way): it stays.
  const auto list = certs / "machine-certificates.txt";
  const std::string noted = base::readFile(list).value_or("");
  EXPECT_NE(noted.find(ref->Thumbprint), std::string::npos);
  std::filesystem::rename(list, dir / "list.saved");
  auto kept = ops->RemoveMachineCert(ctx, ref->Thumbprint);
  ASSERT_FALSE(kept);
  const auto* remote = kept.error().as<ipc::RemoteError>();
  ASSERT_NE(remote, nullptr) << kept.error().message();
  EXPECT_EQ(remote->Code, "cert_kept");
  EXPECT_TRUE(std::filesystem::exists(crt) && std::filesystem::exists(key));

  // Its own goes, named in any case, with its key and its note.
  std::filesystem::rename(dir / "list.saved", list);
  std::string lower = ref->Thumbprint;
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  ASSERT_TRUE(ops->RemoveMachineCert(ctx, lower));
  EXPECT_FALSE(std::filesystem::exists(crt));
  EXPECT_FALSE(std::filesystem::exists(key));
  EXPECT_EQ(base::readFile(list).value_or("?").find(ref->Thumbprint), std::string::npos);
  EXPECT_FALSE(ops->RemoveMachineCert(ctx, ref->Thumbprint)) << "no longer the service's to remove";

  // An import the service cannot note is undone: nothing could remove it later.
  std::filesystem::remove(list);
  std::filesystem::create_directory(list);
  auto unnoted = ops->ImportMachineCert(ctx, {p12, "correct horse"});
  ASSERT_FALSE(unnoted);
  EXPECT_FALSE(std::filesystem::exists(crt));
  EXPECT_FALSE(std::filesystem::exists(key));
}

}  // namespace
}  // namespace helperd
