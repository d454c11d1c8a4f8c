#include "runtime/active.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "support/memory_log.h"

namespace {

// A connection store in memory, listed in the store's order (by name).
class MemoryStore final : public connstore::Store {
 public:
  // Sorts a copy, so the order of insertion does not matter. The "first stored connection" is
  // therefore Home, although the tests add Work before it.
  std::vector<vpnconn::Connection> List() const override {
    auto list = conns;
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
    return list;
  }
  std::optional<vpnconn::Connection> Get(std::string_view id) const override {
    for (const auto& c : conns) {
      if (c.ID == id) return c;
    }
    return std::nullopt;
  }
  base::Result<void> Put(const vpnconn::Connection& c) override {
    conns.push_back(c);
    return base::ok();
  }
  base::Result<void> Delete(std::string_view) override { return base::ok(); }
  std::vector<vpnconn::Connection> conns;
};

class MapPrefs final : public runtime::Preferences {
 public:
  explicit MapPrefs(std::string v) : v_(std::move(v)) {}
  // Answers for one key only; a lookup under any other key looks like an unset preference.
  std::string String(const std::string& key) const override { return key == "vpn_connection" ? v_ : ""; }

 private:
  std::string v_;
};

vpnconn::Connection conn(const char* id, const char* name) {
  vpnconn::Connection c;
  c.ID = id;
  c.Name = name;
  c.Type = "l2tp";
  return c;
}

vpnconn::Connection conn(const char* id, const char* name, const char* type) {
  vpnconn::Connection c = conn(id, name);
  c.Type = type;
  return c;
}

TEST(ResolveActiveConnectionTest, PrecedenceAndCaseFolding) {
  MemoryStore store;
  store.conns = {conn("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "Work"), conn("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", "Home"),
                 conn("dddddddddddddddddddddddddddddddd", "vpn1", "openvpn"),
                 conn("eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee", "wg1", "wireguard")};
  // A VPN_CONNECTION that matches nothing falls through to the entry name, and to the first listed
  // connection if that is empty too. A preference wins over the entry name, as in the row where
  // the upper-case ID picks Work over "home". An entry name that matches nothing ends the search
  // with no choice.
  struct Case {
    const char* vpnConnection;
    const char* pref;
    const char* entry;
    const char* want;  // nullptr: none chosen
  } cases[] = {
      {"HOME", "", "", "Home"},
      {" nothing ", "", "work", "Work"},
      {"", "", "", "Home"},  // the first listed
      {" nothing ", "", "", "Home"},
      {"", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "home", "Work"},
      {"", "", "  Work ", "Work"},
      // The entry name is matched by name, or by the display text of a
      // connection of the named type; otherwise nothing is chosen rather
      // than some other connection.
      {"", "", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", nullptr},
      {"", "", "OpenVPN: VPN1", "vpn1"},
      {"", "", " wireguard:wg1 ", "wg1"},
      {"", "", "vpn1", "vpn1"},
      {"", "", "WireGuard: vpn1", nullptr},
      {"", "", "OpenVPN: Home", nullptr},
      {"", "", "Elsewhere", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.vpnConnection) + "|" + c.pref + "|" + c.entry);
    config::Config cfg;
    cfg.VPNConnection = c.vpnConnection;
    cfg.VPNEntryName = c.entry;
    MapPrefs prefs(c.pref);
    auto got = runtime::resolveActiveConnection(cfg, &store, &prefs);
    if (c.want == nullptr) {
      // The streamed part is evaluated only when the check fails, so an empty result is not
      // dereferenced.
      EXPECT_FALSE(got) << got->Name;
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->Name, c.want);
    }
  }
  MemoryStore empty;
  // An empty store, a null store and null preferences must all be accepted and give no choice.
  EXPECT_FALSE(runtime::resolveActiveConnection(config::Config{}, &empty, nullptr));
  EXPECT_FALSE(runtime::resolveActiveConnection(config::Config{}, nullptr, nullptr));
}

// Whatever differs from what the settings asked for is said on the console
// and in the log.
TEST(ResolveActiveConnectionTest, ReportsEveryFallback) {
  MemoryStore store;
  store.conns = {conn("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "Work"), conn("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", "Home")};
  struct Case {
    const char* vpnConnection;
    const char* entry;
    std::vector<std::string> lines;
  } cases[] = {
      {"", "Work", {}},
      {"", "", {"No connection chosen; watching the first stored connection, \"Home\"."}},
      {"gone",
       "",
       {"No stored connection matches VPN_CONNECTION \"gone\".",
        "No connection chosen; watching the first stored connection, \"Home\"."}},
      {"",
       "OpenVPN: home",
       {"No stored connection matches VPN_ENTRY_NAME \"OpenVPN: home\"; watching it as configured."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.vpnConnection) + "|" + c.entry);
    config::Config cfg;
    cfg.VPNConnection = c.vpnConnection;
    cfg.VPNEntryName = c.entry;
    auto sink = std::make_shared<testsupport::MemoryLog>();
    std::ostringstream out;
    runtime::reportChoice(runtime::chooseActiveConnection(cfg, &store, nullptr), cfg, testsupport::memoryLogger(sink),
                          &out);
    std::string want;
    for (const auto& l : c.lines) want += l + "\n";
    // The console text must match exactly, while for the log only the number of lines is compared.
    EXPECT_EQ(out.str(), want);
    const std::string logged = sink->text();
    EXPECT_EQ(static_cast<std::size_t>(std::count(logged.begin(), logged.end(), '\n')), c.lines.size()) << logged;
  }
}

}  // namespace
