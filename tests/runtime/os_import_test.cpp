/*
 * Tests the import of VPN profiles already on the system into the connection store. A discovery
 * callback supplies the profiles and counts its calls, and the in-memory store shows what was
 * added. The import is meant to run only while the store is empty, so the second run must not even
 * start a discovery.
 */
#include "runtime/os_import.h"

#include <gtest/gtest.h>

#include <map>

#include "support/memory_log.h"

namespace {

// An in-memory store; Put refuses names listed in `refuse`.
class MemStore final : public connstore::Store {
 public:
  std::vector<vpnconn::Connection> conns;
  std::vector<std::string> refuse;

  std::vector<vpnconn::Connection> List() const override { return conns; }
  std::optional<vpnconn::Connection> Get(std::string_view id) const override {
    for (const auto& c : conns) {
      if (c.ID == id) return c;
    }
    return std::nullopt;
  }
  base::Result<void> Put(const vpnconn::Connection& c) override {
    // A refused profile must not stop the import: "odd" comes after "Refused" in the list and is
    // still expected in the store.
    if (std::find(refuse.begin(), refuse.end(), c.Name) != refuse.end()) return base::fail("name conflict");
    conns.push_back(c);
    return base::ok();
  }
  base::Result<void> Delete(std::string_view) override { return base::ok(); }
};

TEST(AutoImport, FillsAnEmptyStoreOnceWithDerivedTypes) {
  MemStore store;
  store.refuse = {"Refused"};
  auto sink = std::make_shared<testsupport::MemoryLog>();
  const logging::Logger log = testsupport::memoryLogger(sink);
  const std::vector<monitor::ProfileEntry> found = {
      {"Corp SSTP", "ras", ""},          {"Office", "ras", "sstp"}, {"home", "openvpn", "openvpn"},
      {"wg0", "wireguard", "wireguard"}, {"Refused", "ras", ""},    {"odd", "ipsec", ""},
  };
  int discoveries = 0;
  auto discover = [&] {
    ++discoveries;
    return found;
  };
  runtime::autoImportExistingOSProfiles(&store, &log, discover);

  ASSERT_EQ(store.conns.size(), 5u);
  // For ras profiles the type follows the name: "Corp SSTP" becomes sstp, while "Office" becomes
  // l2tp although its third field says sstp. The ipsec profile also ends up as l2tp.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Corp SSTP", "sstp"}, {"Office", "l2tp"}, {"home", "openvpn"}, {"wg0", "wireguard"}, {"odd", "l2tp"}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& c = store.conns[i];
    EXPECT_EQ(c.Name, want[i].first);
    EXPECT_EQ(c.Type, want[i].second);
    EXPECT_EQ(c.ID.size(), 32u);
    // Imported profiles are stored as unmanaged and without a server.
    EXPECT_FALSE(c.Managed);
    EXPECT_TRUE(c.Server.empty());
  }
  EXPECT_NE(store.conns[0].ID, store.conns[1].ID);
  // Six profiles were found and one refused, so five are logged.
  EXPECT_EQ(sink->count("auto-imported existing OS VPN profile into connection store"), 5);
  EXPECT_NE(sink->text().find("\"name\":\"Corp SSTP\",\"type\":\"sstp\""), std::string::npos);
  EXPECT_EQ(sink->text().find("Refused"), std::string::npos);

  // The store is no longer empty: nothing more is looked for or imported.
  runtime::autoImportExistingOSProfiles(&store, &log, discover);
  EXPECT_EQ(discoveries, 1);
  EXPECT_EQ(store.conns.size(), 5u);
}

TEST(AutoImport, WithoutStoreOrLogger) {
  int discoveries = 0;
  auto discover = [&] {
    ++discoveries;
    return std::vector<monitor::ProfileEntry>{{"x", "ras", ""}};
  };
  runtime::autoImportExistingOSProfiles(nullptr, nullptr, discover);
  // Without a store there is nowhere to import to, so discovery is skipped.
  EXPECT_EQ(discoveries, 0);

  MemStore store;
  // The logger is optional; the import itself must work without it.
  runtime::autoImportExistingOSProfiles(&store, nullptr, discover);
  ASSERT_EQ(store.conns.size(), 1u);
  EXPECT_EQ(store.conns[0].Type, "l2tp");
}

}  // namespace
