// Runs against a real Secret Service (gnome-keyring in a private D-Bus
// session, see tools/with-keyring).
#include <gtest/gtest.h>

#include "base/random.h"
#include "secret/chunked.h"
#include "secret/secret.h"

namespace secret {
namespace {

std::string randomID() {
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

TEST(OsKeyringTest, KeyValueRoundTrip) {
  auto kv = osKeyring();
  const std::string key = "test/" + randomID();
  EXPECT_TRUE(base::is(kv->get(key).error(), ErrNotFound));
  EXPECT_TRUE(base::is(kv->remove(key).error(), ErrNotFound));

  // Bytes exactly, including the NUL that starts a chunk index and
  // multi-byte text.
  for (const std::string& v : {std::string("plain"), std::string("\0telvix-chunks:3:2", 18),
                               std::string("p\xC3\xA4ss \xE2\x82\xAC"), std::string(kMaxValueSize, 'z'),
                               std::string()}) {
    ASSERT_TRUE(kv->set(key, v));
    EXPECT_EQ(kv->get(key).value(), v);
  }
  auto big = kv->set(key, std::string(kMaxValueSize + 1, 'z'));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "data passed to Set was too big");

  ASSERT_TRUE(kv->remove(key));
  EXPECT_TRUE(base::is(kv->get(key).error(), ErrNotFound));
}

TEST(OsKeyringTest, KeysDoNotCollide) {
  auto kv = osKeyring();
  const std::string a = "test/" + randomID();
  ASSERT_TRUE(kv->set(a, "one"));
  ASSERT_TRUE(kv->set(a + "#0.0", "two"));
  EXPECT_EQ(kv->get(a).value(), "one");
  EXPECT_EQ(kv->get(a + "#0.0").value(), "two");
  ASSERT_TRUE(kv->remove(a));
  EXPECT_EQ(kv->get(a + "#0.0").value(), "two");
  ASSERT_TRUE(kv->remove(a + "#0.0"));
}

TEST(OsKeyringTest, LargeSecretThroughTheKeyringStore) {
  KeyringStore store;
  const Ref ref{randomID(), "ovpn_client_key"};
  std::string pem = "-----BEGIN PRIVATE KEY-----\n";
  while (pem.size() < 63000) pem += "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7VJTUt9Us8cKj\n";
  pem += "-----END PRIVATE KEY-----\n";
  ASSERT_TRUE(store.Set(ref, pem)) << store.Set(ref, pem).error().message();
  EXPECT_EQ(store.Get(ref).value(), pem);
  EXPECT_TRUE(store.Has(ref));
  // The index and its chunks are real keyring items.
  auto kv = osKeyring();
  const std::string key = keyForRef(ref).value();
  auto idx = parseIndex(kv->get(key).value());
  ASSERT_TRUE(idx && *idx);
  EXPECT_EQ((*idx)->count, 32);

  ASSERT_TRUE(store.Set(ref, "short now"));
  EXPECT_EQ(store.Get(ref).value(), "short now");
  EXPECT_TRUE(base::is(kv->get(chunkKey(key, 0, 0)).error(), ErrNotFound));
  ASSERT_TRUE(store.Delete(ref));
  EXPECT_FALSE(store.Has(ref));
  EXPECT_EQ(store.Delete(ref).error().message(), "delete connection secret: secret not found in keyring");
}

TEST(OsKeyringTest, LegacyPassword) {
  const std::string entry = "Office " + randomID();
  ASSERT_TRUE(osKeyring()->set(entry + "|alice", "hunter2"));
  EXPECT_TRUE(HasPassword(" " + entry + " ", "alice"));
  EXPECT_EQ(GetPassword(entry, "alice").value(), "hunter2");
  EXPECT_FALSE(HasPassword(entry, "bob"));
  ASSERT_TRUE(DeletePassword(entry, "alice"));
  EXPECT_FALSE(HasPassword(entry, "alice"));
}

}  // namespace
}  // namespace secret
