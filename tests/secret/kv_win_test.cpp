// Credential Manager backend, run under Wine in the cross build.
#include <windows.h>
#include <wincred.h>

#include <gtest/gtest.h>

#include "base/random.h"
#include "secret/chunked.h"
#include "secret/secret.h"

namespace secret {
namespace {

std::string randomHex() {
  unsigned char b[16];
  EXPECT_TRUE(base::secureRandom(b, sizeof b));
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += hex[c >> 4];
    s += hex[c & 15];
  }
  return s;
}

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
  if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &cred)) return raw;
  raw.found = true;
  raw.type = cred->Type;
  raw.persist = cred->Persist;
  raw.user = cred->UserName != nullptr ? cred->UserName : L"";
  raw.blob.assign(reinterpret_cast<const char*>(cred->CredentialBlob), cred->CredentialBlobSize);
  CredFree(cred);
  return raw;
}

std::wstring wideASCII(const std::string& s) { return std::wstring(s.begin(), s.end()); }

TEST(CredentialManagerKvTest, CredentialForm) {
  auto kv = osKeyring();
  const std::string key = "connection/" + randomHex() + "/password";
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

TEST(CredentialManagerKvTest, RoundTripLimitsAndNotFound) {
  auto kv = osKeyring();
  const std::string key = "test/" + randomHex();
  auto missing = kv->get(key);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "secret not found in keyring");
  EXPECT_TRUE(base::is(kv->remove(key).error(), ErrNotFound));

  for (const std::string& v : {std::string("\0telvix-chunks:1:3", 18), std::string(kMaxValueSize, 'z')}) {
    ASSERT_TRUE(kv->set(key, v));
    EXPECT_EQ(kv->get(key).value(), v);
  }
  auto big = kv->set(key, std::string(kMaxValueSize + 1, 'z'));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "data passed to Set was too big");
  EXPECT_EQ(kv->get(key).value(), std::string(kMaxValueSize, 'z'));
  ASSERT_TRUE(kv->remove(key));
}

TEST(CredentialManagerKvTest, ChunkedSecretAndLegacyPassword) {
  KeyringStore store;
  const Ref ref{randomHex(), "ovpn_ca_cert"};
  const std::string pem(63000, 'Q');
  ASSERT_TRUE(store.Set(ref, pem));
  EXPECT_EQ(store.Get(ref).value(), pem);
  const std::string key = keyForRef(ref).value();
  EXPECT_EQ(readRaw(L"Telvix:" + wideASCII(key)).blob, std::string("\0telvix-chunks:0:32", 19));
  EXPECT_EQ(readRaw(L"Telvix:" + wideASCII(key) + L"#0.31").blob, std::string(1000, 'Q'));
  ASSERT_TRUE(store.Delete(ref));
  EXPECT_FALSE(readRaw(L"Telvix:" + wideASCII(key) + L"#0.0").found);

  const std::string entry = "Office " + randomHex();
  ASSERT_TRUE(osKeyring()->set(entry + "|alice", "hunter2"));
  EXPECT_EQ(readRaw(L"Telvix:" + wideASCII(entry) + L"|alice").blob, "hunter2");
  EXPECT_EQ(GetPassword(entry + " ", " alice").value(), "hunter2");
  ASSERT_TRUE(DeletePassword(entry, "alice"));
  EXPECT_FALSE(HasPassword(entry, "alice"));
}

}  // namespace
}  // namespace secret
