#pragma once

// What every keyring backend promises alike, written once and run against
// each: the in-memory keyring (unit lane), the Credential Manager (under
// Wine) and the Secret Service (keyring lane). A test program includes this
// header once and instantiates the suite with its backend:
//
//   INSTANTIATE_TEST_SUITE_P(Memory, KvContract, ::testing::Values(KvBackend{"memory", factory}),
//                            testsupport::kvBackendName);
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "base/random.h"
#include "secret/chunked.h"
#include "secret/kv.h"
#include "secret/secret.h"

namespace testsupport {

struct KvBackend {
  std::string name;
  std::function<std::shared_ptr<secret::Kv>()> open;
};

inline std::string kvBackendName(const ::testing::TestParamInfo<KvBackend>& info) {
  return info.param.name;
}

// Thirty-two random hex digits: a key no other test run (or earlier run
// against the same real keyring) uses.
inline std::string randomHexID() {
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

class KvContract : public ::testing::TestWithParam<KvBackend> {
 protected:
  std::shared_ptr<secret::Kv> kv = GetParam().open();
};

TEST_P(KvContract, MissingKeyIsNotFound) {
  const std::string key = "test/" + randomHexID();
  auto got = kv->get(key);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::is(got.error(), secret::ErrNotFound));
  EXPECT_EQ(got.error().message(), "secret not found in keyring");
  auto removed = kv->remove(key);
  ASSERT_FALSE(removed);
  EXPECT_TRUE(base::is(removed.error(), secret::ErrNotFound));
}

TEST_P(KvContract, ValuesRoundTripAsBytesAndOverwrite) {
  const std::string key = "test/" + randomHexID();
  // Bytes exactly, including the NUL that starts a chunk index, multi-byte
  // text, the largest value and the empty one; each write replaces the last.
  for (const std::string& v :
       {std::string("plain"), std::string("\0telvix-chunks:3:2", 18), std::string("p\xC3\xA4ss \xE2\x82\xAC"),
        std::string(secret::kMaxValueSize, 'z'), std::string()}) {
    SCOPED_TRACE(v.size());
    ASSERT_TRUE(kv->set(key, v));
    EXPECT_EQ(kv->get(key).value(), v);
  }
  ASSERT_TRUE(kv->remove(key));
  EXPECT_TRUE(base::is(kv->get(key).error(), secret::ErrNotFound));
}

TEST_P(KvContract, OversizedValueIsRefusedAndKeepsTheOldOne) {
  const std::string key = "test/" + randomHexID();
  ASSERT_TRUE(kv->set(key, "before"));
  auto big = kv->set(key, std::string(secret::kMaxValueSize + 1, 'z'));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "data passed to Set was too big");
  EXPECT_EQ(kv->get(key).value(), "before");
  ASSERT_TRUE(kv->remove(key));
}

TEST_P(KvContract, KeysDoNotCollide) {
  const std::string a = "test/" + randomHexID();
  ASSERT_TRUE(kv->set(a, "one"));
  ASSERT_TRUE(kv->set(a + "#0.0", "two"));
  EXPECT_EQ(kv->get(a).value(), "one");
  EXPECT_EQ(kv->get(a + "#0.0").value(), "two");
  ASSERT_TRUE(kv->remove(a));
  EXPECT_EQ(kv->get(a + "#0.0").value(), "two");
  ASSERT_TRUE(kv->remove(a + "#0.0"));
}

TEST_P(KvContract, LargeSecretIsChunkedThroughTheKeyringStore) {
  secret::KeyringStore store(kv);
  const secret::Ref ref{randomHexID(), "ovpn_client_key"};
  std::string pem = "-----BEGIN PRIVATE KEY-----\n";
  while (pem.size() < 63000) pem += "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7VJTUt9Us8cKj\n";
  pem += "-----END PRIVATE KEY-----\n";
  auto set = store.Set(ref, pem);
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(store.Get(ref).value(), pem);
  EXPECT_TRUE(store.Has(ref));
  // The index and its chunks are items of the backend itself.
  const std::string key = secret::keyForRef(ref).value();
  auto idx = secret::parseIndex(kv->get(key).value());
  ASSERT_TRUE(idx && *idx);
  EXPECT_EQ((*idx)->count, 32);

  ASSERT_TRUE(store.Set(ref, "short now"));
  EXPECT_EQ(store.Get(ref).value(), "short now");
  EXPECT_TRUE(base::is(kv->get(secret::chunkKey(key, 0, 0)).error(), secret::ErrNotFound));
  ASSERT_TRUE(store.Delete(ref));
  EXPECT_FALSE(store.Has(ref));
  EXPECT_EQ(store.Delete(ref).error().message(), "delete connection secret: secret not found in keyring");
}

TEST_P(KvContract, LegacyPasswordIsTrimmedEntryAndUser) {
  const std::string entry = "Office " + randomHexID();
  ASSERT_TRUE(kv->set(entry + "|alice", "hunter2"));
  EXPECT_TRUE(secret::HasPassword(*kv, " " + entry + " ", "alice"));
  EXPECT_EQ(secret::GetPassword(*kv, entry + " ", " alice").value(), "hunter2");
  EXPECT_FALSE(secret::HasPassword(*kv, entry, "bob"));
  ASSERT_TRUE(secret::DeletePassword(*kv, entry, "alice"));
  EXPECT_FALSE(secret::HasPassword(*kv, entry, "alice"));
}

}  // namespace testsupport
