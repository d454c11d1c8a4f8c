// Credential Manager backend, run under Wine in the cross build.
#include <gtest/gtest.h>
// windows.h first: the other Win32 headers depend on it.
// clang-format off
#include <windows.h>
#include <wincred.h>
// clang-format on

#include "base/random.h"
#include "secret/chunked.h"
#include "secret/secret.h"
#include "support/kv_contract.h"

namespace secret {
namespace {

using testsupport::KvContract;
using testsupport::randomHexID;

// Runs the shared keyring contract against the real Credential Manager.
INSTANTIATE_TEST_SUITE_P(CredentialManager, KvContract,
                         ::testing::Values(testsupport::KvBackend{"CredentialManager", [] { return osKeyring(); }}),
                         testsupport::kvBackendName);

// The credential as the OS holds it.
struct RawCredential {
  bool found = false;
  DWORD type = 0, persist = 0;
  std::wstring user;
  std::string blob;
};

RawCredential readRaw(const std::wstring& target) {
  RawCredential raw;
  PCREDENTIALW cred = nullptr;
  // Any failure of the read, not just a missing credential, leaves found false.
  if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &cred)) return raw;
  raw.found = true;
  raw.type = cred->Type;
  raw.persist = cred->Persist;
  // The user name may be null, and a wstring must not be built from a null pointer.
  raw.user = cred->UserName != nullptr ? cred->UserName : L"";
  // The blob has no terminator, so its size sets the length; NUL bytes, as in a chunk index, are
  // kept.
  raw.blob.assign(reinterpret_cast<const char*>(cred->CredentialBlob), cred->CredentialBlobSize);
  // Frees the block that also holds the user name and the blob, so it has to come after both are
  // copied.
  CredFree(cred);
  return raw;
}

// Widens byte by byte, which is right only for ASCII; the keys and entry names passed here are.
std::wstring wideASCII(const std::string& s) {
  return std::wstring(s.begin(), s.end());
}

TEST(CredentialManagerKvTest, CredentialForm) {
  auto kv = osKeyring();
  // A random ID keeps the test away from credentials already held by the OS.
  const std::string key = "connection/" + randomHexID() + "/password";
  ASSERT_TRUE(kv->set(key, "p\xC3\xA4ss"));
  const RawCredential raw = readRaw(L"Telvix:" + wideASCII(key));
  ASSERT_TRUE(raw.found);
  EXPECT_EQ(raw.type, static_cast<DWORD>(CRED_TYPE_GENERIC));
  EXPECT_EQ(raw.persist, static_cast<DWORD>(CRED_PERSIST_LOCAL_MACHINE));
  EXPECT_EQ(raw.user, wideASCII(key));
  EXPECT_EQ(raw.blob, "p\xC3\xA4ss");  // the UTF-8 bytes, no terminator
  ASSERT_TRUE(kv->remove(key));
  EXPECT_FALSE(readRaw(L"Telvix:" + wideASCII(key)).found);
}

TEST(CredentialManagerKvTest, ChunkedSecretAndLegacyPassword) {
  KeyringStore store;
  const Ref ref{randomHexID(), "ovpn_ca_cert"};
  // 63000 bytes make 31 full chunks of 2000 and a last one of 1000, so the index says 32 and the
  // last chunk is number 31.
  const std::string pem(63000, 'Q');
  ASSERT_TRUE(store.Set(ref, pem));
  EXPECT_EQ(store.Get(ref).value(), pem);
  const std::string key = keyForRef(ref).value();
  EXPECT_EQ(readRaw(L"Telvix:" + wideASCII(key)).blob, std::string("\0telvix-chunks:0:32", 19));
  EXPECT_EQ(readRaw(L"Telvix:" + wideASCII(key) + L"#0.31").blob, std::string(1000, 'Q'));
  ASSERT_TRUE(store.Delete(ref));
  EXPECT_FALSE(readRaw(L"Telvix:" + wideASCII(key) + L"#0.0").found);

  const std::string entry = "Office " + randomHexID();
  ASSERT_TRUE(osKeyring()->set(entry + "|alice", "hunter2"));
  EXPECT_EQ(readRaw(L"Telvix:" + wideASCII(entry) + L"|alice").blob, "hunter2");
  EXPECT_EQ(GetPassword(entry + " ", " alice").value(), "hunter2");
  ASSERT_TRUE(DeletePassword(entry, "alice"));
  EXPECT_FALSE(HasPassword(entry, "alice"));
}

}  // namespace
}  // namespace secret
