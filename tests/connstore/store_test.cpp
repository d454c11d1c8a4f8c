/*
 * Checks the store's load, save and delete paths, and the helpers that move secrets between a
 * connection and a keyring. Most tests open a store on a temporary folder, change it, and then
 * compare three views that must agree: the raw file, the records in memory, and a second store
 * opened on the same file. Failures are injected through the file layer or the in-memory keyring,
 * and the tests then require that nothing was lost or half done. The secret helpers are also run
 * against a scripted store that logs its calls, where the order of kinds and the error texts can
 * be checked exactly.
 */
#include "connstore/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "store_fixture.h"

namespace connstore {
namespace {

using namespace storetest;
using testsupport::MemoryKv;

// Members are built in the order they are declared, and later ones use earlier ones: file needs
// dir, and sec needs kv. Reordering them would read members that do not exist yet. Each store a
// test opens through open() shares the same file, keyring and fault layer, so a second open()
// shows what a restart would load.
class StoreTest : public ::testing::Test {
 protected:
  ScratchDir dir;
  std::filesystem::path file = dir.path() / "Telvix" / "connections.json";
  std::shared_ptr<MemoryKv> kv = std::make_shared<MemoryKv>();
  std::shared_ptr<secret::KeyringStore> sec = std::make_shared<secret::KeyringStore>(kv);
  std::shared_ptr<FaultFs> fs = std::make_shared<FaultFs>();

  std::shared_ptr<Store> open() {
    auto s = OpenStore(base::utf8FromPath(file), sec, fs);
    // The message is evaluated only when the check fails, so error() is not called on a good
    // result. A failed open marks the test failed and yields null.
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : nullptr;
  }
  // Replaces the store file with the given content and tries to load it. An empty result means
  // that the file was accepted.
  std::string openError(std::string_view content) {
    std::filesystem::create_directories(file.parent_path());
    writeAll(file, content);
    auto s = OpenStore(base::utf8FromPath(file), sec, fs);
    return s ? "" : s.error().message();
  }
  std::vector<std::string> names(const Store& s) {
    std::vector<std::string> out;
    for (const auto& c : s.List()) out.push_back(c.Name);
    return out;
  }
};

TEST_F(StoreTest, NoFileYetThenFirstPutCreatesIt) {
  auto s = open();
  EXPECT_TRUE(s->List().empty());
  // Opening creates the folder but not the file; the file appears with the first save.
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(std::filesystem::is_directory(file.parent_path()));

  vpnconn::Connection c = unmanaged("Office", "a<b>&c");
  // A fixed ID in place of the generated one lets the whole file be compared as text.
  c.ID = "0123456789abcdef0123456789abcdef";
  ASSERT_TRUE(s->Put(c));
  EXPECT_EQ(readAll(file),
            "{\n"
            "  \"v\": 1,\n"
            "  \"connections\": [\n"
            "    {\n"
            "      \"id\": \"0123456789abcdef0123456789abcdef\",\n"
            "      \"name\": \"Office\",\n"
            "      \"type\": \"\",\n"
            "      \"managed\": false,\n"
            "      \"username\": \"a\\u003cb\\u003e\\u0026c\",\n"
            "      \"provisionedAt\": \"0001-01-01T00:00:00Z\"\n"
            "    }\n"
            "  ]\n"
            "}\n");
  // Removing the last record keeps the file, with an empty list on one line.
  ASSERT_TRUE(s->Delete(c.ID));
  EXPECT_EQ(readAll(file), "{\n  \"v\": 1,\n  \"connections\": []\n}\n");
  EXPECT_TRUE(strayFiles(file.parent_path()).empty());
}

TEST_F(StoreTest, RecordsSurviveReopenSortedByName) {
  auto s = open();
  const vpnconn::Connection full = fullOpenVPN("beta");
  // Added out of order, so neither insertion order nor the generated IDs can explain the sorted
  // result.
  for (const vpnconn::Connection& c : {full, unmanaged("Alpha"), unmanaged("gamma"), unmanaged("\xC3\x84rger")}) {
    ASSERT_TRUE(s->Put(c));
  }
  // The last name starts with the byte 0xC3, which is above the ASCII letters, so it comes after
  // gamma and not next to Alpha as a language-aware sort would place it.
  const std::vector<std::string> want{"Alpha", "beta", "gamma", "\xC3\x84rger"};
  EXPECT_EQ(names(*s), want);
  auto again = open();
  EXPECT_EQ(names(*again), want);
  EXPECT_EQ(again->Get(full.ID), full);
  // Equal first and last positions mean that the name occurs exactly once: the record was not
  // written twice.
  EXPECT_EQ(readAll(file).find("beta"), readAll(file).rfind("beta"));
  EXPECT_LT(readAll(file).find("Alpha"), readAll(file).find("beta"));
}

TEST_F(StoreTest, CopiesAreIndependent) {
  auto s = open();
  vpnconn::Connection c = fullOpenVPN("Office");
  ASSERT_TRUE(s->Put(c));
  c.OpenVPN->Remotes[0].Host = "changed.example.com";  // the caller's copy
  auto got = s->Get(c.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->OpenVPN->Remotes[0].Host, "vpn.example.com");
  // Changes to a record handed out by Get must not show up in later Get or List results, nested
  // lists and the certificate included.
  got->OpenVPN->Ciphers.clear();
  got->Cert->Thumbprint.clear();
  EXPECT_EQ(s->Get(c.ID)->OpenVPN->Ciphers.size(), 1u);
  EXPECT_EQ(s->List()[0].Cert->Thumbprint, std::string(40, 'A'));
  EXPECT_FALSE(s->Get("ffffffffffffffffffffffffffffffff"));
}

TEST_F(StoreTest, LoadRefusesBadFiles) {
  const std::string good = "{\"v\":1,\"connections\":[]}";
  // Left without its closing brace so that a case can append a further member; cases that use it
  // as it stands add the brace themselves. The second record below is already closed, and its name
  // differs from this one only in letter case.
  const std::string rec = R"({"id":"0123456789abcdef0123456789abcdef","name":"A","type":"","managed":false,)"
                          R"("provisionedAt":"0001-01-01T00:00:00Z")";
  const std::string rec2 = R"({"id":"fedcba9876543210fedcba9876543210","name":"a","type":"","managed":false,)"
                           R"("provisionedAt":"0001-01-01T00:00:00Z"})";
  struct Case {
    const char* name;
    std::string content;
    std::string error;  // "" = opens; a text ending in ": " is a prefix
  };
  const std::vector<Case> cases = {
      {"white space after", good + " \r\n\t\n", ""},
      {"member names ignore case",
       R"({"V":1,"Connections":[)" + std::string(R"({"ID":"0123456789abcdef0123456789abcdef","NAME":"A"}]})"), ""},
      {"null list", R"({"v":1,"connections":null})", ""},
      {"second object", good + "{}", "connection store contains trailing data"},
      {"text after", good + "\nx", "connection store contains trailing data"},
      {"unknown top-level member", R"({"v":1,"connections":[],"extra":1})", "decode connection store: "},
      {"unknown record member", R"({"v":1,"connections":[)" + rec + R"(,"color":"red"}]})",
       "decode connection store: "},
      {"unknown nested member",
       R"({"v":1,"connections":[)" + rec + R"(,"cert":{"store":"s","thumbprint":"t","x":1}}]})",
       "decode connection store: "},
      {"wrong member type", R"({"v":"1","connections":[]})", "decode connection store: "},
      {"fractional version", R"({"v":1.5,"connections":[]})", "decode connection store: "},
      {"not JSON", "version = 1", "decode connection store: "},
      {"empty file", "", "decode connection store: "},
      {"unterminated", R"({"v":1,"connections":[)", "decode connection store: "},
      {"array", "[]", "decode connection store: "},
      {"version 2", R"({"v":2,"connections":[]})", "unsupported connection store version 2"},
      {"no version", R"({"connections":[]})", "unsupported connection store version 0"},
      {"invalid record", R"({"v":1,"connections":[{"id":"0123456789abcdef0123456789abcdef","name":"-x"}]})",
       "connection store contains an invalid connection"},
      {"record without ID", R"({"v":1,"connections":[{"name":"x"}]})",
       "connection store contains an invalid connection"},
      {"null record", R"({"v":1,"connections":[null]})", "connection store contains an invalid connection"},
      {"duplicate IDs", R"({"v":1,"connections":[)" + rec + "}," + rec + "}]}",
       "connection store contains duplicate IDs"},
      {"names differing in case", R"({"v":1,"connections":[)" + rec + "}," + rec2 + "]}",
       "connection store contains duplicate names"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string err = openError(c.content);
    // An error ending in ": " is followed by parser detail that the test does not pin down, so
    // only the prefix is compared, together with the fact that some detail follows. The other
    // texts must match in full, and an empty one means that the file loads.
    if (c.error.empty() || !c.error.ends_with(": ")) {
      EXPECT_EQ(err, c.error);
    } else {
      EXPECT_TRUE(err.starts_with(c.error) && err.size() > c.error.size()) << err;
    }
  }
}

// The refusal keeps its text and says which record was refused and why, so
// that start-up can tell the user what to mend.
TEST_F(StoreTest, InvalidRecordIsNamedInTheError) {
  struct Case {
    const char* name;
    std::string record;
    InvalidStoredConnection want;
  };
  // The bad record breaks three fields at once. It gives no port, and an unsupported type has no
  // default to fall back on, so the port is reported along with the name and the type.
  vpnconn::FieldErrors badFields;
  badFields.add("name", "must be 1\u201364 letters, numbers, spaces, or ._()- characters and must not start with -");
  badFields.add("type", "select a supported VPN type");
  badFields.add("port", "cannot use a default port for this VPN type");
  const Case cases[] = {
      {"invalid fields",
       R"({"id":"0123456789abcdef0123456789abcdef","name":"-x","type":"pptp"})",
       {"0123456789abcdef0123456789abcdef", "-x", badFields}},
      {"no ID", R"({"name":"Office"})", {"", "Office", {}}},
  };
  // A valid record comes first, so the detail has to name the record that was refused and not just
  // the first in the list.
  const std::string good = R"({"id":"fedcba9876543210fedcba9876543210","name":"Good"})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(file.parent_path());
    writeAll(file, R"({"v":1,"connections":[)" + good + "," + c.record + "]}");
    auto s = OpenStore(base::utf8FromPath(file), sec, fs);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "connection store contains an invalid connection");
    // The typed detail travels beside the message, which stays the same short text; as() gives
    // null if the error carries another type.
    const auto* detail = s.error().as<InvalidStoredConnection>();
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->ID, c.want.ID);
    EXPECT_EQ(detail->Name, c.want.Name);
    EXPECT_EQ(detail->Errors, c.want.Errors);
  }
}

TEST_F(StoreTest, LoadRefusesNonRegularAndOversizedFiles) {
  std::filesystem::create_directories(file);  // a folder where the file should be
  auto s = OpenStore(base::utf8FromPath(file), sec, fs);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "connection store must be a regular file");
  // The folder is empty, so a plain remove is enough to make room for the file.
  std::filesystem::remove(file);

  std::string big = "{\"v\":1,\"connections\":[]}";
  // White space after the object is accepted, so padding with spaces changes nothing but the size.
  // One byte over the limit is refused, and exactly the limit loads.
  big.resize(kStoreSizeLimit + 1, ' ');
  EXPECT_EQ(openError(big), "connection store exceeds size limit");
  big.resize(kStoreSizeLimit);
  EXPECT_EQ(openError(big), "");
}

TEST_F(StoreTest, LoadFailuresNameTheirStep) {
  // The file must exist before the faults are set, since without one there is nothing to read or
  // restrict.
  ASSERT_TRUE(open()->Put(unmanaged("Office")));
  fs->failAt = FaultFs::Step::Read;
  EXPECT_EQ(OpenStore(base::utf8FromPath(file), sec, fs).error().message(), "open connection store: injected failure");
  fs->failAt = FaultFs::Step::Restrict;
  EXPECT_EQ(OpenStore(base::utf8FromPath(file), sec, fs).error().message(),
            "restrict connection store permissions: injected failure");
}

TEST_F(StoreTest, RelativeAndDefaultPaths) {
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto s = OpenStore("rel/connections.json", sec, fs);
  // Restored before the assertions, so a failed one cannot leave later tests in a folder that is
  // about to be deleted. The Put below then runs from another working directory and must still
  // write to the place resolved when the store was opened.
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Put(unmanaged("Office")));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "rel" / "connections.json"));

  // Only the path is checked and no store is opened there, so the test leaves the user's own store
  // alone. The start of the path depends on the machine, hence the look at its last two parts
  // only.
  auto def = DefaultStorePath();
  ASSERT_TRUE(def);
  const std::filesystem::path p = base::pathFromUTF8(*def);
  EXPECT_EQ(p.filename(), "connections.json");
  EXPECT_EQ(p.parent_path().filename(), "Telvix");
}

TEST_F(StoreTest, PutChecksIDValidityAndNames) {
  auto s = open();
  vpnconn::Connection noID = unmanaged("Office");
  noID.ID.clear();
  EXPECT_EQ(s->Put(noID).error().message(), "connection ID is required");

  vpnconn::Connection bad = unmanaged("-bad");
  bad.Type = "pptp";
  auto r = s->Put(bad);
  ASSERT_FALSE(r);
  const auto* fe = r.error().as<vpnconn::FieldErrors>();
  ASSERT_NE(fe, nullptr);
  // Put passes on the validation error unchanged, with its field details still attached for the
  // caller.
  EXPECT_EQ(r.error().message(), bad.Validate().error().message());

  vpnconn::Connection office = unmanaged("Office");
  ASSERT_TRUE(s->Put(office));
  // A new ID with a name that differs only in case: names are compared without regard to case, and
  // the message quotes the name that was offered.
  auto dup = s->Put(unmanaged("OFFICE"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "a connection named \"OFFICE\" already exists");
  // A record does not clash with its own old name, so changing only the letter case is allowed and
  // replaces the record.
  office.Name = "oFFICE";  // same record, new letter case
  ASSERT_TRUE(s->Put(office));
  EXPECT_EQ(names(*s), std::vector<std::string>{"oFFICE"});
  EXPECT_EQ(names(*open()), std::vector<std::string>{"oFFICE"});
}

TEST_F(StoreTest, FailedSaveLeavesFileAndMemoryUnchanged) {
  using Step = FaultFs::Step;
  struct Case {
    Step step;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {Step::CreateTemp, "create temporary connection store: "},
      {Step::SetMode, "restrict temporary connection store permissions: "},
      {Step::Write, "write connection store: "},
      {Step::Sync, "sync connection store: "},
      {Step::Close, "close connection store: "},
      {Step::Rename, "replace connection store: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    // The fault from the previous case must be cleared first, or the two saves that set the scene
    // would fail. Removing the folder gives each case a fresh store.
    fs->failAt = Step::None;
    std::filesystem::remove_all(file.parent_path());
    auto s = open();
    vpnconn::Connection a = fullOpenVPN("Alpha");
    const vpnconn::Connection b = unmanaged("Beta");
    ASSERT_TRUE(s->Put(a));
    ASSERT_TRUE(s->Put(b));
    const std::string before = readAll(file);
    const auto listBefore = s->List();

    fs->failAt = c.step;
    vpnconn::Connection changed = a;
    changed.Server = "other.example.com";
    // The three calls run here, in the order written, while the fault is active. Each must fail
    // and leave the records as they were, so that the next starts from the same state: Beta is
    // still there to delete after the failed insert and replace.
    const std::vector<std::pair<const char*, base::Result<void>>> ops = {
        {"insert", s->Put(unmanaged("Gamma"))},
        {"replace", s->Put(changed)},
        {"delete", s->Delete(b.ID)},
    };
    for (const auto& [op, r] : ops) {
      ASSERT_FALSE(r) << op;
      EXPECT_EQ(r.error().message(), c.prefix + "injected failure") << op;
    }
    EXPECT_EQ(readAll(file), before);
    EXPECT_EQ(s->List(), listBefore);
    // A save that fails after creating its temporary file has to remove it as well.
    EXPECT_TRUE(strayFiles(file.parent_path()).empty());
  }
}

TEST_F(StoreTest, SaveOverSizeLimitChangesNothing) {
  auto s = open();
  const vpnconn::Connection a = unmanaged("Alpha");
  ASSERT_TRUE(s->Put(a));
  const std::string before = readAll(file);
  const int temps = fs->temps;
  // The user name alone fills the limit, so the JSON around it is certain to push the file over.
  vpnconn::Connection huge = unmanaged("Huge", std::string(kStoreSizeLimit, 'u'));
  auto r = s->Put(huge);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "connection store exceeds size limit");
  // An unchanged count shows that the size is checked on the encoded text, before the disk is
  // touched.
  EXPECT_EQ(fs->temps, temps);
  EXPECT_EQ(readAll(file), before);
  EXPECT_EQ(s->List(), std::vector<vpnconn::Connection>{a});
}

TEST(StoreCodecTest, SizeLimitCountsTheFinalLineFeed) {
  // Loading accepts a file of exactly the limit (see LoadRefusesNonRegular-
  // AndOversizedFiles); the largest file a save writes, line feed included,
  // is no larger, so every saved file loads again.
  const auto full = encodeStoreFile({storetest::unmanaged("Office", "alice")});
  ASSERT_TRUE(full);
  ASSERT_TRUE(full->ends_with("}\n"));
  // Each call builds a record with a new ID, so the texts differ but their lengths do not. A limit
  // equal to that length passes, and one byte less is refused.
  EXPECT_EQ(encodeStoreFile({storetest::unmanaged("Office", "alice")}, full->size()).value().size(), full->size());
  auto over = encodeStoreFile({storetest::unmanaged("Office", "alice")}, full->size() - 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "connection store exceeds size limit");
}

TEST_F(StoreTest, DeleteOfUnknownIDWritesNothing) {
  auto s = open();
  ASSERT_TRUE(s->Put(unmanaged("Alpha")));
  const int temps = fs->temps;
  // Deleting an ID that is not there counts as success, and the unchanged count shows that no save
  // was started for it.
  EXPECT_TRUE(s->Delete("ffffffffffffffffffffffffffffffff"));
  EXPECT_EQ(fs->temps, temps);
}

TEST_F(StoreTest, DeleteRemovesEverySecret) {
  auto s = open();
  const vpnconn::Connection c = unmanaged("Office");
  const vpnconn::Connection other = unmanaged("Other");
  ASSERT_TRUE(s->Put(c));
  ASSERT_TRUE(s->Put(other));
  vpnconn::Secrets all;
  // Every known kind gets a value, so a kind that Delete forgets would show up among the keyring
  // entries at the end.
  for (const auto kind : vpnconn::AllSecretKinds) all.emplace(std::string(kind), "value of " + std::string(kind));
  all[std::string(vpnconn::SecretOVPNClientKey)] = std::string(9000, 'k');  // chunked
  ASSERT_TRUE(SaveSecrets(sec.get(), all, c));
  ASSERT_TRUE(SaveSecrets(sec.get(), {{"password", "keep"}}, other));

  kv->failRemoveAt(2);  // the second secret deletion fails
  auto r = s->Delete(c.ID);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "delete connection secret: delete connection secret: injected delete failure");
  // Secrets go before the record. When one cannot be deleted the record stays, so its ID is still
  // known and the deletion can be tried again.
  EXPECT_TRUE(s->Get(c.ID));
  EXPECT_FALSE(sec->Has({c.ID, "password"}));  // deleted before the failure

  // The second attempt meets a secret that the first one already removed, so a missing secret must
  // not count as a failure.
  ASSERT_TRUE(s->Delete(c.ID));
  EXPECT_FALSE(s->Get(c.ID));
  // Keyring keys contain the connection ID, so this search also finds leftover pieces of the
  // chunked value.
  for (const auto& [key, value] : kv->entries()) EXPECT_FALSE(key.find(c.ID) != std::string::npos) << key;
  EXPECT_EQ(LoadSecrets(sec.get(), other).value(), (vpnconn::Secrets{{"password", "keep"}}));
}

// A keyring that cannot be read says nothing about whether secrets exist:
// deleting the record then would orphan every secret it has.
TEST_F(StoreTest, DeleteFailsWhenTheKeyringCannotBeRead) {
  auto s = open();
  const vpnconn::Connection c = unmanaged("Office");
  ASSERT_TRUE(s->Put(c));
  const vpnconn::Secrets secrets{{"password", "pw"}, {"ovpn_client_key", std::string(5000, 'k')}};
  ASSERT_TRUE(SaveSecrets(sec.get(), secrets, c));
  const std::string file0 = readAll(file);

  kv->failGets(true);
  auto r = s->Delete(c.ID);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "delete connection secret: delete connection secret: injected read failure");
  EXPECT_TRUE(s->Get(c.ID));
  EXPECT_EQ(readAll(file), file0);
  kv->failGets(false);
  // Everything still loads, the long value included: the failed attempt removed nothing before it
  // gave up.
  EXPECT_EQ(LoadSecrets(sec.get(), c).value(), secrets);

  ASSERT_TRUE(s->Delete(c.ID));
  EXPECT_TRUE(kv->entries().empty());
}

TEST_F(StoreTest, SecretsNeverReachTheStoreFile) {
  auto s = open();
  std::vector<std::string> values;
  int n = 0;
  for (vpnconn::Connection c : {fullOpenVPN("Tunnel"), unmanaged("Legacy", "bob")}) {
    vpnconn::Secrets secrets;
    for (const auto kind : vpnconn::AllSecretKinds) {
      // The running number makes each value unique across both records. The characters at the end
      // are ones that the JSON form may write differently.
      std::string v = "S3cr3t-" + std::to_string(n++) + "-" + std::string(kind) + "-\xE2\x82\xAC<&>";
      if (kind == vpnconn::SecretOVPNClientKey) v += std::string(5000, 'K');
      secrets.emplace(std::string(kind), v);
      values.push_back(v);
    }
    ASSERT_TRUE(SaveSecrets(sec.get(), secrets, c));
    ASSERT_TRUE(s->Put(c));
    EXPECT_EQ(LoadSecrets(sec.get(), c).value(), secrets);
  }
  const std::string content = readAll(file);
  for (const std::string& v : values) {
    // Searching for the whole value could miss an escaped copy, so only the plain start is used.
    // The prefix "S3cr3t-" is 7 characters long, so the search from position 7 finds the dash
    // after the number: "S3cr3t-0-password-..." gives "S3cr3t-0".
    const std::string marker = v.substr(0, v.find('-', 7));  // "S3cr3t-N"
    EXPECT_EQ(content.find(marker), std::string::npos) << marker;
  }
  EXPECT_TRUE(strayFiles(file.parent_path()).empty());
}

TEST_F(StoreTest, ConcurrentPutsOfOneNameLetOneWin) {
  auto s = open();
  std::atomic<int> wins{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      // Each thread has a record with its own ID, so only the name can clash. The check for a
      // taken name and the insertion must be one step, or two threads could both find the name
      // free.
      std::string name = i % 2 == 0 ? "shared" : "SHARED";
      if (s->Put(unmanaged(name))) ++wins;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins, 1);
  EXPECT_EQ(s->List().size(), 1u);
  // The reopened store shows that the file, too, holds the single winner.
  EXPECT_EQ(open()->List().size(), 1u);
}

// LoadSecrets and SaveSecrets against a secret store with scripted answers.
class ScriptedSecrets final : public secret::Store {
 public:
  std::map<std::string, std::string> values;  // kind -> value
  // Each holds the one kind whose read or write is refused; empty means no failure. Answers depend
  // on the kind alone and ignore the connection ID, so a test should use a single connection.
  std::string failGetOf, failSetOf;
  std::vector<std::string> calls;

  base::Result<void> Set(const secret::Ref& ref, std::string_view value) override {
    // Logged before the failure check, so refused calls appear in the list as well.
    calls.push_back("set " + ref.Kind);
    if (ref.Kind == failSetOf) return base::fail(std::string("refused"));
    values[ref.Kind] = std::string(value);
    return base::ok();
  }
  base::Result<std::string> Get(const secret::Ref& ref) override {
    calls.push_back("get " + ref.Kind);
    if (ref.Kind == failGetOf) return base::fail(std::string("unreadable"));
    const auto it = values.find(ref.Kind);
    // A missing value gives the error that callers treat as "no secret", unlike the scripted read
    // failure above.
    if (it == values.end()) return base::fail(secret::ErrNotFound);
    return it->second;
  }
  // An unreadable secret is reported as present, since it cannot be known to be absent.
  bool Has(const secret::Ref& ref) override { return values.contains(ref.Kind) || ref.Kind == failGetOf; }
  base::Result<void> Delete(const secret::Ref& ref) override {
    calls.push_back("delete " + ref.Kind);
    if (values.erase(ref.Kind) == 0) return base::fail(secret::ErrNotFound);
    return base::ok();
  }
};

TEST(StoreSecretsTest, LoadReadsKindsInOrder) {
  ScriptedSecrets s;
  s.values = {{"ovpn_ca_cert", "ca"}, {"password", "pw"}, {"wg_psk", "k"}};
  const vpnconn::Connection c = storetest::unmanaged("A");
  EXPECT_EQ(LoadSecrets(&s, c).value(),
            (vpnconn::Secrets{{"ovpn_ca_cert", "ca"}, {"password", "pw"}, {"wg_psk", "k"}}));
  // Each kind is asked for once, in a fixed order, even when it is not stored; those not found are
  // simply left out of the result.
  EXPECT_EQ(s.calls, (std::vector<std::string>{"get password", "get psk", "get wg_private", "get wg_psk", "get tls_key",
                                               "get ovpn_client_key", "get ovpn_client_cert", "get ovpn_ca_cert"}));

  EXPECT_TRUE(LoadSecrets(nullptr, c).value().empty());
  vpnconn::Connection noID = c;
  noID.ID.clear();
  // The scripted store ignores IDs and would return three values if asked, so the empty result
  // shows that a connection without an ID is never looked up.
  EXPECT_TRUE(LoadSecrets(&s, noID).value().empty());

  s.failGetOf = "psk";
  EXPECT_EQ(LoadSecrets(&s, c).error().message(), "read psk secret: unreadable");
}

// Only "not found" means no secret; any other read failure is reported, not
// turned into a map with fewer secrets.
TEST_F(StoreTest, LoadSecretsReportsUnreadableSecrets) {
  const vpnconn::Connection c = unmanaged("Office");
  // The key is long enough to be stored in chunks, which the second case needs in order to remove
  // one of them.
  ASSERT_TRUE(SaveSecrets(sec.get(), {{"password", "pw"}, {"ovpn_client_key", std::string(5000, 'k')}}, c));
  struct Case {
    const char* name;
    std::function<void()> breakIt;
    std::string error;
  };
  // The order matters: the unreadable keyring is restored after its case, but a removed chunk
  // stays gone, so that case has to come last. The first error names the password because that
  // kind is read first.
  const Case cases[] = {
      {"keyring unreadable", [&] { kv->failGets(true); },
       "read password secret: read connection secret: injected read failure"},
      {"chunk missing",
       [&] {
         for (const auto& [key, value] : kv->entries()) {
           if (key.ends_with("#0.1")) {
             ASSERT_TRUE(kv->remove(key));
           }
         }
       },
       "read ovpn_client_key secret: read connection secret: stored secret is incomplete"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    tc.breakIt();
    auto r = LoadSecrets(sec.get(), c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), tc.error);
    // Makes the keyring readable again for the next case, which needs the password to load so that
    // the damaged key is what fails.
    kv->failGets(false);
  }
}

TEST(StoreSecretsTest, SaveSkipsEmptyValuesAndStopsAtFirstFailure) {
  ScriptedSecrets s;
  s.values = {{"psk", "old"}};
  const vpnconn::Connection c = storetest::unmanaged("A");
  // Saving without a secret store is an error, whereas loading without one gives an empty map: a
  // secret to be kept must not be dropped silently.
  EXPECT_EQ(SaveSecrets(nullptr, {{"password", "x"}}, c).error().message(), "secret store is unavailable");
  ASSERT_TRUE(SaveSecrets(&s, {{"password", "pw"}, {"psk", ""}}, c));
  // An empty value means "leave as it is", so the old psk is neither overwritten nor deleted.
  EXPECT_EQ(s.values, (std::map<std::string, std::string>{{"password", "pw"}, {"psk", "old"}}));
  s.failSetOf = "password";
  EXPECT_EQ(SaveSecrets(&s, {{"password", "pw2"}}, c).error().message(), "store password secret: refused");
}

}  // namespace
}  // namespace connstore
