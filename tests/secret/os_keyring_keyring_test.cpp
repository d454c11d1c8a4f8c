// Runs against a real Secret Service (gnome-keyring in a private D-Bus
// session, see tools/with-keyring).
#include <gtest/gtest.h>

#include "secret/secret.h"
#include "support/kv_contract.h"

namespace testsupport {
namespace {

INSTANTIATE_TEST_SUITE_P(SecretService, KvContract,
                         ::testing::Values(KvBackend{"SecretService", [] { return secret::osKeyring(); }}),
                         kvBackendName);

// The forms without a keyring argument reach the OS keyring.
TEST(OsKeyringTest, DefaultsReachTheOsKeyring) {
  const std::string entry = "Office " + randomHexID();
  ASSERT_TRUE(secret::osKeyring()->set(entry + "|alice", "hunter2"));
  EXPECT_TRUE(secret::HasPassword(" " + entry + " ", "alice"));
  EXPECT_EQ(secret::GetPassword(entry, "alice").value(), "hunter2");
  EXPECT_FALSE(secret::HasPassword(entry, "bob"));
  ASSERT_TRUE(secret::DeletePassword(entry, "alice"));
  EXPECT_FALSE(secret::HasPassword(entry, "alice"));

  secret::KeyringStore store;
  const secret::Ref ref{randomHexID(), "password"};
  ASSERT_TRUE(store.Set(ref, "pw"));
  EXPECT_EQ(secret::osKeyring()->get(secret::keyForRef(ref).value()).value(), "pw");
  ASSERT_TRUE(store.Delete(ref));
}

}  // namespace
}  // namespace testsupport
