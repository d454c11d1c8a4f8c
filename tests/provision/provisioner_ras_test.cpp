/*
 * Tests the Windows handling of L2TP and SSTP entries over a fake RAS interface. Apply writes an
 * entry and its credentials through the phonebook, Inspect reads the entry back and compares it,
 * and Disconnect runs rasdial through a fake runner. The fake keeps entries, stored credentials
 * and a list of calls, and takes scripted error codes for the next calls. ProvisionedAt runs
 * through all of it: it is what tells an entry of this program from one that merely has the same
 * name.
 */
#include <gtest/gtest.h>

#include "provision/provisioner.h"
#include "provision/provisioner_internal.h"
#include "provisioner_test_util.h"
#include "ras/ras_phonebook_fixture.h"
#include "support/fake_ras_api.h"
#include "support/scoped_env.h"

namespace provision {
namespace {

using ras::testing::PhonebookFixture;
using testing::FakeRunner;
using testing::fieldsOf;
using testing::imported;
using testing::kApplied;
using testing::managed;
using testsupport::FakeRasApi;

const base::Context kCtx = base::Context::background();

// The L2TP/SSTP part of the Windows provisioner over the fake RAS.
struct EntriesFixture : PhonebookFixture {
  FakeRunner runner{testing::kOtherRunsSucceed};
  // Only L2TP and SSTP are tested here, so the tunnel part has no helper and the GUI is absent.
  // The phonebook pb comes from the base fixture and shares its fake api with the tests.
  std::shared_ptr<Provisioner> p = NewDispatchProvisioner(
      {NewRasEntries(pb, runner.runner(), {}), TunnelProvisioner(nullptr, {}, nullptr), nullptr});
};

TEST(RasEntries, ApplyNeedsAPreSharedKeyOnlyForANewEntry) {
  EntriesFixture f;
  vpnconn::Connection c = managed(std::string(vpnconn::TypeL2TP));
  c.Username = "alice";
  // ProvisionedAt is not set, so the entry counts as new and has no stored key to fall back on.
  // The check comes before the write, which leaves the phonebook empty.
  auto r = f.p->Apply(kCtx, c, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "l2tp.psk: is required for pre-shared key authentication");
  EXPECT_TRUE(f.api->entries.empty());

  ASSERT_TRUE(f.p->Apply(kCtx, c, {{"psk", "k3y"}, {"password", "pw"}}));
  // Password and key are stored by separate calls, the password together with the user name first.
  // The masks tell them apart: 3 for the first, 0x10 for the key, and 1 further down where the
  // user name is stored alone.
  ASSERT_EQ(f.api->credentials.size(), 2u);
  EXPECT_EQ(f.api->credentials[0].mask, 3u);
  EXPECT_EQ(f.api->credentials[0].secret, u"pw");
  EXPECT_EQ(f.api->credentials[1].mask, 0x10u);
  EXPECT_EQ(f.api->credentials[1].secret, u"k3y");

  // Applied once, the entry keeps its stored key; no password stores the
  // user name alone.
  c.ProvisionedAt = kApplied;
  // The fake adds to this list with each call, so it is emptied before each Apply to show that
  // call alone.
  f.api->credentials.clear();
  ASSERT_TRUE(f.p->Apply(kCtx, c, {}));
  ASSERT_EQ(f.api->credentials.size(), 1u);
  EXPECT_EQ(f.api->credentials[0].mask, 1u);
  EXPECT_EQ(f.api->credentials[0].user, u"alice");

  // Without a user name nothing is stored.
  c.Username.clear();
  f.api->credentials.clear();
  ASSERT_TRUE(f.p->Apply(kCtx, c, {}));
  EXPECT_TRUE(f.api->credentials.empty());
}

TEST(RasEntries, ApplyAndRemoveRefuseAnEntryTheyDidNotCreate) {
  EntriesFixture f;
  vpnconn::Connection c = managed(std::string(vpnconn::TypeSSTP));
  // Written straight through the phonebook, the entry exists while c has no ProvisionedAt, so it
  // must be taken for somebody else's.
  ASSERT_TRUE(f.pb->SetEntry("Office", f.specOf(c)));
  // Drops the calls made by SetEntry, which would otherwise trip the loop below.
  f.api->calls.clear();

  auto apply = f.p->Apply(kCtx, c, {});
  ASSERT_FALSE(apply);
  EXPECT_EQ(fieldsOf(apply.error()), std::vector<std::string>{"name"});
  auto remove = f.p->Remove(kCtx, c);
  ASSERT_FALSE(remove);
  EXPECT_EQ(fieldsOf(remove.error()), std::vector<std::string>{"name"});
  // Reading the entry is needed to notice the conflict; only calls that would change the phonebook
  // are forbidden.
  for (const auto& call : f.api->calls) EXPECT_FALSE(call.starts_with("Set") || call.starts_with("Delete")) << call;

  // The same entry now counts as the program's own, so Remove may delete it.
  c.ProvisionedAt = kApplied;
  ASSERT_TRUE(f.p->Remove(kCtx, c));
  EXPECT_TRUE(f.api->entries.empty());
  // Gone already: still success, nothing deleted.
  f.api->calls.clear();
  ASSERT_TRUE(f.p->Remove(kCtx, c));
  EXPECT_EQ(f.api->calls, std::vector<std::string>{"GetEntryProperties 6724"});
}

// A first Apply that fails after the entry was written removes it again:
// left behind, it would read as an entry Telvix did not create and block
// both the next Apply and "Remove from System" for good.
TEST(RasEntries, AFailedFirstApplyLeavesNoEntryBehind) {
  // Each case fails at a different point: on a password one character over the limit of 256, on
  // the credentials, and on the entry write itself. The scripts hold error codes for the next
  // calls of that kind, and an empty script lets them succeed.
  const struct {
    const char* name;
    std::string password;
    std::deque<std::uint32_t> setScript, credScript;
    std::string err;
  } cases[] = {
      {"password too long for Windows",
       std::string(257, 'p'),
       {},
       {},
       "password: is too long for Windows (max 256 characters)"},
      {"credentials refused", "pw", {}, {5}, "store Windows VPN credentials: RAS error 5"},
      {"entry write failed after writing", "pw", {87}, {}, "create Windows VPN entry: RAS error 87"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EntriesFixture f;
    vpnconn::Connection c = managed(std::string(vpnconn::TypeL2TP));
    c.Username = "alice";
    f.api->setScript = tc.setScript;
    f.api->credScript = tc.credScript;
    auto r = f.p->Apply(kCtx, c, {{"psk", "k3y"}, {"password", tc.password}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), tc.err);
    // The check that matters: whatever failed, the phonebook must be as empty as before.
    EXPECT_TRUE(f.api->entries.empty());
    // Nothing blocks the user's next try.
    ASSERT_TRUE(f.p->Apply(kCtx, c, {{"psk", "k3y"}, {"password", "pw"}}));
    // Remove accepts only an entry marked as applied. The test sets the mark itself after a
    // successful Apply.
    c.ProvisionedAt = kApplied;
    ASSERT_TRUE(f.p->Remove(kCtx, c));
  }

  // An entry that was there before (applied earlier) is the user's working
  // one: a failed update leaves it in place.
  EntriesFixture f;
  vpnconn::Connection c = managed(std::string(vpnconn::TypeL2TP));
  c.Username = "alice";
  ASSERT_TRUE(f.p->Apply(kCtx, c, {{"psk", "k3y"}, {"password", "pw"}}));
  c.ProvisionedAt = kApplied;
  // The update writes the entry and then fails on the credentials. The same failure on a first
  // Apply would remove the entry, but here ProvisionedAt is set.
  f.api->credScript = {5};
  ASSERT_FALSE(f.p->Apply(kCtx, c, {{"password", "pw2"}}));
  EXPECT_EQ(f.api->entries.count(u"Office"), 1u);
}

TEST(RasEntries, InspectComparesTheSettingsTheDefinitionDecides) {
  EntriesFixture f;
  vpnconn::Connection c = managed(std::string(vpnconn::TypeL2TP));
  c.L2TP = vpnconn::L2TPOptions{"psk", "pap", false};
  c.ProvisionedAt = kApplied;

  // Joins state and detail for one comparison. On a failed Inspect it records the failure and
  // returns an empty string, so the remaining checks still run.
  auto state = [&](const vpnconn::Connection& conn) {
    auto r = f.p->Inspect(kCtx, conn);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->State + " / " + r->Detail : std::string();
  };
  EXPECT_EQ(state(c), "missing / no Windows VPN entry with this name");
  ASSERT_TRUE(f.p->Apply(kCtx, c, {{"psk", "k"}}));
  EXPECT_EQ(state(c), "provisioned / Windows VPN entry is up to date");

  // The entry matches the definition in every setting; only the missing ProvisionedAt turns the
  // answer into a name conflict.
  vpnconn::Connection foreign = c;
  foreign.ProvisionedAt = {};
  EXPECT_EQ(state(foreign), "needs_update / " + vpnconn::ErrNameConflict.message());
  // An imported connection has no definition to compare with, so finding the entry is enough.
  vpnconn::Connection importedEntry = imported(std::string(vpnconn::TypeL2TP));
  EXPECT_EQ(state(importedEntry), "provisioned / imported Windows VPN entry");

  // Changed in the system settings: another server, then MS-CHAPv2 for PAP.
  auto& e = f.api->entries.at(u"Office");
  std::u16string other = u"other.example.com";
  std::copy(other.begin(), other.end() + 1, e.szLocalPhoneNumber);
  EXPECT_EQ(state(c), "needs_update / the Windows VPN entry differs from this definition");
  // Writes the definition again, which undoes the changed server and lets the next change be
  // tested by itself.
  ASSERT_TRUE(f.p->Apply(kCtx, c, {}));
  f.api->entries.at(u"Office").dwfOptions = 0x25000D10;
  EXPECT_EQ(state(c), "needs_update / the Windows VPN entry differs from this definition");
  // Bits Telvix does not decide are not compared.
  ASSERT_TRUE(f.p->Apply(kCtx, c, {}));
  f.api->entries.at(u"Office").dwfOptions2 |= 0x100;
  f.api->entries.at(u"Office").dwfNetProtocols = 0x4;
  EXPECT_EQ(state(c), "provisioned / Windows VPN entry is up to date");

  // The next read fails with code 5. This must come back as an error, since missing or
  // needs_update would claim knowledge of an entry that could not be read.
  f.api->getScript = {5};
  auto failed = f.p->Inspect(kCtx, c);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "read Windows VPN entry: RAS error 5");
}

TEST(RasEntries, DisconnectRunsRasdialWithThePhonebook) {
  // With SystemRoot unset, the path of rasdial falls back to C:\Windows, so the expected program
  // is the same on each machine.
  testsupport::ScopedEnv root("SystemRoot", std::nullopt);
  auto api = std::make_shared<FakeRasApi>();
  FakeRunner runner{testing::kOtherRunsSucceed};
  auto withBook =
      NewRasEntries(std::make_shared<ras::RasPhonebook>(api, "C:\\Users\\a b\\my.pbk"), runner.runner(), {});
  // An empty phonebook path leaves the /phonebook argument out.
  auto withoutBook = NewRasEntries(std::make_shared<ras::RasPhonebook>(api, ""), runner.runner(), {});
  ASSERT_TRUE(withBook->Disconnect(kCtx, imported(std::string(vpnconn::TypeL2TP))));
  ASSERT_TRUE(withoutBook->Disconnect(kCtx, imported(std::string(vpnconn::TypeL2TP))));
  runner.answer({"No connection\r\n", testing::exitStatus(1)});
  auto failed = withoutBook->Disconnect(kCtx, imported(std::string(vpnconn::TypeL2TP)));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "disconnect Windows VPN entry: exit status 1 (No connection)");

  const auto runs = runner.calls();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].program, "C:\\Windows\\System32\\rasdial.exe");
  EXPECT_EQ(runs[0].args, (std::vector<std::string>{"Office", "/disconnect", "/phonebook:C:\\Users\\a b\\my.pbk"}));
  EXPECT_EQ(runs[1].args, (std::vector<std::string>{"Office", "/disconnect"}));
}

TEST(RasDial, ConnectOfAMissingImportedEntryNamesIt) {
  EntriesFixture f;
  // The fake holds no entry at all, so the connection fails and the error has to carry the name
  // Branch.
  auto got = f.p->Connect(kCtx, imported(std::string(vpnconn::TypeL2TP), "Branch"), {});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(vpnconn::ErrNotProvisioned));
  EXPECT_EQ(got.error().message(), "connection is not provisioned on this system: Branch");
}

}  // namespace
}  // namespace provision
