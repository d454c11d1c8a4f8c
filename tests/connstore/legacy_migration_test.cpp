/*
 * Checks the move of a VPN entry and its password from the old keyring into the connection store
 * and its secret store. MigrateLegacy finds or creates the record, copies the password, reads the
 * copy back, and deletes the old password last. The tests drive it through in-memory keyrings that
 * can be told to fail, and look at the returned record, created flag and error as well as at what
 * each store holds afterwards. The rule behind most cases is that the old password stays until its
 * copy is proven.
 */
#include "connstore/legacy_migration.h"

#include <gtest/gtest.h>

#include "store_fixture.h"

namespace connstore {
namespace {

using namespace storetest;
using testsupport::MemoryKv;

// A secret store that hands back something other than what was written.
class MisreadingSecrets final : public secret::Store {
 public:
  // Keyed by connection ID and kind, and public so that a test can see whether a copy was cleaned
  // up.
  std::map<std::string, std::string> values;
  base::Result<void> Set(const secret::Ref& ref, std::string_view value) override {
    values[ref.ConnectionID + "/" + ref.Kind] = std::string(value);
    return base::ok();
  }
  // The read succeeds with a wrong value, so a caller that checks just for an error would take the
  // copy as good. It has to compare the text.
  base::Result<std::string> Get(const secret::Ref&) override { return std::string("something else"); }
  bool Has(const secret::Ref& ref) override { return values.contains(ref.ConnectionID + "/" + ref.Kind); }
  base::Result<void> Delete(const secret::Ref& ref) override {
    values.erase(ref.ConnectionID + "/" + ref.Kind);
    return base::ok();
  }
};

class MigrateTest : public ::testing::Test {
 protected:
  // The members depend on those above them: the store uses sec and a file in dir, and sec uses kv.
  // Destruction runs in reverse, so the store is gone before its directory is.
  ScratchDir dir;
  MemoryKv legacy;  // the OS keyring holding the legacy password
  // Separate from legacy, so a test can tell the new copy from the old one and make either side
  // fail alone.
  std::shared_ptr<MemoryKv> kv = std::make_shared<MemoryKv>();
  std::shared_ptr<secret::KeyringStore> sec = std::make_shared<secret::KeyringStore>(kv);
  std::shared_ptr<Store> store = OpenStore(base::utf8FromPath(dir.path() / "connections.json"), sec).value();

  std::string password(const vpnconn::Connection& c) {
    auto v = sec->Get({c.ID, "password"});
    return v ? *v : "<none>";
  }
};

// An entry that is empty or all blanks means there is nothing to migrate. That is no error, and
// the old password is not touched.
TEST_F(MigrateTest, EmptyEntryDoesNothing) {
  legacy.put("VPN|alice", "pw");
  for (const char* entry : {"", "  \t"}) {
    const auto r = MigrateLegacy(*store, sec.get(), legacy, entry, "alice");
    EXPECT_FALSE(r.created);
    EXPECT_FALSE(r.error);
    EXPECT_TRUE(r.conn.ID.empty());
  }
  EXPECT_TRUE(store->List().empty());
  EXPECT_TRUE(legacy.contains("VPN|alice"));
}

TEST_F(MigrateTest, NewRecordTakesTheLegacyPassword) {
  legacy.put("Office VPN|alice", "hunter2");
  // Entry and user are trimmed before use: the old password is found under "Office VPN|alice", and
  // the new record carries the trimmed texts.
  const auto r = MigrateLegacy(*store, sec.get(), legacy, " Office VPN ", " alice");
  ASSERT_FALSE(r.error) << r.error->message();
  EXPECT_TRUE(r.created);
  EXPECT_EQ(r.conn.Name, "Office VPN");
  EXPECT_EQ(r.conn.Username, "alice");
  EXPECT_FALSE(r.conn.Managed);
  EXPECT_EQ(r.conn.Type, "");
  EXPECT_EQ(store->Get(r.conn.ID), r.conn);
  EXPECT_EQ(password(r.conn), "hunter2");
  EXPECT_FALSE(legacy.contains("Office VPN|alice"));

  // The next start finds the record and creates nothing.
  const auto again = MigrateLegacy(*store, sec.get(), legacy, "Office VPN", "alice");
  EXPECT_FALSE(again.created);
  EXPECT_FALSE(again.error);
  EXPECT_EQ(again.conn.ID, r.conn.ID);
}

// The record is matched by name without regard to case and returned as stored, so its spelling
// stays "Office VPN". The old password is looked up by the entry as the caller wrote it, in lower
// case here.
TEST_F(MigrateTest, ExistingUnmanagedRecordGetsThePassword) {
  const vpnconn::Connection existing = unmanaged("Office VPN", "alice");
  ASSERT_TRUE(store->Put(existing));
  legacy.put("office vpn|alice", "hunter2");
  const auto r = MigrateLegacy(*store, sec.get(), legacy, "office vpn", "alice");
  ASSERT_FALSE(r.error) << r.error->message();
  EXPECT_FALSE(r.created);
  EXPECT_EQ(r.conn, existing);
  EXPECT_EQ(password(existing), "hunter2");
  EXPECT_FALSE(legacy.contains("office vpn|alice"));
  EXPECT_EQ(store->List().size(), 1u);
}

// "OpenVPN: home" and "WireGuard: wg1" are how lists and settings name such
// profiles: the record found or made is the profile of that kind and name.
TEST_F(MigrateTest, DisplayTextNamesAProfileOfItsKind) {
  vpnconn::Connection imported = unmanaged("home", "alice");
  imported.Type = "openvpn";
  ASSERT_TRUE(store->Put(imported));
  // The old key holds the display text as given, with prefix, double blank and capitals, and not
  // the name "home" taken from it.
  legacy.put("openvpn:  HOME|alice", "pw");

  const auto found = MigrateLegacy(*store, sec.get(), legacy, "openvpn:  HOME", "alice");
  ASSERT_FALSE(found.error) << found.error->message();
  EXPECT_FALSE(found.created);
  EXPECT_EQ(found.conn, imported);
  EXPECT_EQ(password(imported), "pw");

  // No old password exists for this entry, so the call just creates the record. The prefix sets
  // the type and is dropped from the name.
  const auto made = MigrateLegacy(*store, sec.get(), legacy, "WireGuard: wg1", "alice");
  ASSERT_FALSE(made.error) << made.error->message();
  EXPECT_TRUE(made.created);
  EXPECT_EQ(made.conn.Name, "wg1");
  EXPECT_EQ(made.conn.Type, "wireguard");
  EXPECT_EQ(store->List().size(), 2u);

  // The kind must match too: the OpenVPN "home" is not the WireGuard one,
  // and names stay unique across kinds.
  const auto other = MigrateLegacy(*store, sec.get(), legacy, "WireGuard: home", "alice");
  ASSERT_TRUE(other.error);
  EXPECT_EQ(other.error->message(), "save migrated connection: a connection named \"home\" already exists");
  EXPECT_EQ(store->List().size(), 2u);
}

TEST_F(MigrateTest, WithoutLegacyPasswordOnlyTheRecordIsCreated) {
  const auto r = MigrateLegacy(*store, sec.get(), legacy, "Office VPN", "alice");
  ASSERT_FALSE(r.error);
  EXPECT_TRUE(r.created);
  EXPECT_EQ(password(r.conn), "<none>");
  // A missing secret store is no obstacle when there is no password to copy.
  // LegacyPasswordKeptUnlessTheCopyIsVerified has the opposite case.
  const auto noSecrets = MigrateLegacy(*store, nullptr, legacy, "Other", "bob");
  EXPECT_TRUE(noSecrets.created);
  EXPECT_FALSE(noSecrets.error);
}

// Names match without regard to case but user names do not, so "alice" does not find the record of
// "Alice". A new record is tried, and the store refuses it because the name is taken.
TEST_F(MigrateTest, UserNameDifferingInCaseCollidesOnTheName) {
  const vpnconn::Connection existing = unmanaged("Office VPN", "Alice");
  ASSERT_TRUE(store->Put(existing));
  legacy.put("Office VPN|alice", "hunter2");
  const auto r = MigrateLegacy(*store, sec.get(), legacy, "Office VPN", "alice");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "save migrated connection: a connection named \"Office VPN\" already exists");
  EXPECT_FALSE(r.created);
  EXPECT_EQ(store->List(), std::vector<vpnconn::Connection>{existing});
  // The copy made for the new record is gone; the legacy one stays.
  for (const auto& [key, value] : kv->entries()) EXPECT_EQ(key.find("/password"), std::string::npos) << key;
  EXPECT_TRUE(legacy.contains("Office VPN|alice"));
}

TEST_F(MigrateTest, LegacyPasswordKeptUnlessTheCopyIsVerified) {
  legacy.put("VPN|alice", "hunter2");

  // With a password waiting and nowhere to put it, the migration stops before it creates a record.
  const auto noStore = MigrateLegacy(*store, nullptr, legacy, "VPN", "alice");
  ASSERT_TRUE(noStore.error);
  EXPECT_EQ(noStore.error->message(), "connection secret store is unavailable");
  EXPECT_FALSE(noStore.created);

  MisreadingSecrets misreading;
  const auto mismatch = MigrateLegacy(*store, &misreading, legacy, "VPN", "alice");
  ASSERT_TRUE(mismatch.error);
  EXPECT_EQ(mismatch.error->message(), "verify migrated VPN password: value mismatch");
  // The copy that failed the comparison has been deleted again, so no unverified password is left
  // behind.
  EXPECT_TRUE(misreading.values.empty());

  kv->failSetAt(1);
  const auto unwritable = MigrateLegacy(*store, sec.get(), legacy, "VPN", "alice");
  ASSERT_TRUE(unwritable.error);
  EXPECT_EQ(unwritable.error->message(),
            "store migrated VPN password: store connection secret: injected write failure");

  // None of the three failures left a record, because the password is copied and checked before
  // the record is saved. A later start can therefore try again from the beginning.
  EXPECT_TRUE(store->List().empty());
  EXPECT_TRUE(legacy.contains("VPN|alice"));

  // With a matching record the same failures also keep the legacy copy.
  ASSERT_TRUE(store->Put(unmanaged("VPN", "alice")));
  const auto existingMismatch = MigrateLegacy(*store, &misreading, legacy, "VPN", "alice");
  ASSERT_TRUE(existingMismatch.error);
  EXPECT_EQ(existingMismatch.error->message(), "verify migrated VPN password: value mismatch");
  // The record existed before the call, so it is returned along with the error and the caller can
  // still use it.
  EXPECT_FALSE(existingMismatch.conn.ID.empty());
  EXPECT_TRUE(legacy.contains("VPN|alice"));
}

// Removing the old password is the last step, so its failure undoes nothing: record and copy stay,
// and the result has created set and an error as well. Callers must not read an error as meaning
// that no record was made.
TEST_F(MigrateTest, FailedLegacyRemovalIsReportedWithTheRecord) {
  legacy.put("VPN|alice", "hunter2");
  legacy.failRemoveAt(1);
  const auto r = MigrateLegacy(*store, sec.get(), legacy, "VPN", "alice");
  EXPECT_TRUE(r.created);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "remove legacy VPN password: injected delete failure");
  EXPECT_EQ(password(r.conn), "hunter2");
}

TEST_F(MigrateTest, UnreadableLegacyPassword) {
  // Present for Has, then unreadable: the first read succeeds, the second fails.
  class FlakyKv final : public secret::Kv {
   public:
    // Counts the reads so that the answer can change between two calls with the same key.
    int reads = 0;
    base::Result<void> set(std::string_view, std::string_view) override { return base::ok(); }
    base::Result<std::string> get(std::string_view) override {
      if (++reads == 1) return std::string("pw");
      return base::fail(std::string("keyring is locked"));
    }
    base::Result<void> remove(std::string_view) override { return base::ok(); }
  } flaky;
  const auto r = MigrateLegacy(*store, sec.get(), flaky, "VPN", "alice");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "read legacy VPN password: keyring is locked");
  // A password that is known to exist but cannot be read stops the migration, unlike one that is
  // absent, where the record is created without it.
  EXPECT_TRUE(store->List().empty());
}

}  // namespace
}  // namespace connstore
