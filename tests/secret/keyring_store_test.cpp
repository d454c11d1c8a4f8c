/*
 * Checks how keyring keys are formed and which input is refused, for connection secrets in
 * KeyringStore and for the older passwords stored under "entry|user". Both refuse bad names before
 * they touch the keyring, which the in-memory keyring proves by its count of operations.
 */
#include <gtest/gtest.h>

#include "secret/secret.h"
#include "support/fake_kv.h"

namespace secret {
namespace {

using testsupport::MemoryKv;

TEST(KeyringStoreTest, ReferenceValidation) {
  struct Case {
    std::string id, kind;
    bool ok;
  };
  const std::string id = "0123456789abcdef0123456789abcdef";
  // An ID is exactly 32 hex digits in either case. A kind starts with a lowercase letter, goes on
  // with lowercase letters, digits or underscores, and has at most 64 characters: "a" plus 63
  // passes, "a" plus 64 does not.
  for (const Case& c : {
           Case{id, "password", true},
           Case{"0123456789ABCDEF0123456789ABCDEF", "psk", true},
           Case{id, "wg_private", true},
           Case{id, "a" + std::string(63, '9'), true},
           Case{id, "a" + std::string(64, 'b'), false},
           Case{id, "Password", false},
           Case{id, "1password", false},
           Case{id, "_x", false},
           Case{id, "pass-word", false},
           Case{id, "", false},
           Case{id.substr(1), "password", false},
           Case{id + "0", "password", false},
           Case{"0123456789abcdef0123456789abcdeg", "password", false},
           Case{"../../etc/passwd/aaaaaaaaaaaaaaaa", "password", false},
       }) {
    SCOPED_TRACE(c.id + " " + c.kind);
    // A new keyring for each case, so the operation count below belongs to this reference alone.
    auto kv = std::make_shared<MemoryKv>();
    KeyringStore s(kv);
    const Ref ref{c.id, c.kind};
    auto set = s.Set(ref, "v");
    EXPECT_EQ(set.has_value(), c.ok);
    if (c.ok) {
      // The ID goes into the key as given; uppercase digits are not lowered.
      EXPECT_TRUE(kv->contains("connection/" + c.id + "/" + c.kind));
      continue;
    }
    EXPECT_EQ(set.error().message(), "invalid secret reference");
    EXPECT_EQ(s.Get(ref).error().message(), "invalid secret reference");
    EXPECT_EQ(s.Delete(ref).error().message(), "invalid secret reference");
    EXPECT_FALSE(s.Has(ref));
    EXPECT_EQ(kv->operations(), 0);
  }
}

TEST(KeyringStoreTest, LegacyPasswordKeyIsTrimmedEntryAndUser) {
  MemoryKv kv;
  kv.put("Office VPN|alice", "hunter2");
  // Only the outer blanks are dropped; the space inside the entry name is part of the key.
  EXPECT_EQ(GetPassword(kv, "  Office VPN\t", " alice ").value(), "hunter2");
  EXPECT_TRUE(HasPassword(kv, "Office VPN", "alice"));
  EXPECT_FALSE(HasPassword(kv, "Office VPN", "bob"));
  EXPECT_TRUE(base::is(GetPassword(kv, "Office VPN", "bob").error(), ErrNotFound));
  ASSERT_TRUE(DeletePassword(kv, "Office VPN", "alice"));
  EXPECT_FALSE(HasPassword(kv, "Office VPN", "alice"));
  EXPECT_EQ(DeletePassword(kv, "Office VPN", "alice").error().message(), "secret not found in keyring");
}

TEST(KeyringStoreTest, LegacyPasswordNeedsEntryAndUser) {
  MemoryKv kv;
  for (const auto& [entry, user] :
       std::vector<std::pair<std::string, std::string>>{{"", "alice"}, {"VPN", ""}, {"  ", "alice"}, {"VPN", "\t\n"}}) {
    // Blanks are trimmed before the check, so a name made only of them counts as empty.
    EXPECT_EQ(GetPassword(kv, entry, user).error().message(), "entry and user required");
    EXPECT_EQ(DeletePassword(kv, entry, user).error().message(), "entry and user required");
    EXPECT_FALSE(HasPassword(kv, entry, user));
  }
  EXPECT_EQ(kv.operations(), 0);
}

TEST(KeyringStoreTest, LegacyPasswordIsNotChunked) {
  MemoryKv kv;
  // A value that happens to look like an index is returned as it is.
  const std::string stored = std::string("\0telvix-chunks:0:2", 18);
  kv.put("VPN|alice", stored);
  // Read as an index, this value would send the reader after two chunks that do not exist, and the
  // call would fail.
  EXPECT_EQ(GetPassword(kv, "VPN", "alice").value(), stored);
}

}  // namespace
}  // namespace secret
