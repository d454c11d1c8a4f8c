// A new user's first run, through the real widgets over the real running
// program: no connection named anywhere, an empty store. The user imports an
// .ovpn, types the password and saves; reopened, the connection is the
// active one; the user turns on the network lock with an allow-list entry
// and saves again; then the monitor watches that connection.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "../qt_env.h"
#include "base/fs.h"
#include "connections/editor_fixture.h"
#include "gui/engine_runtime.h"
#include "gui/settings/connections/connection_tab_factory.h"
#include "gui/settings/settings_dialog.h"
#include "runtime/program.h"
#include "support/fake_clock.h"
#include "support/fake_kv.h"
#include "support/fake_program_parts.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

constexpr char kPassword[] = "c0rrect-h0rse-battery";

std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

struct Walk {
  testsupport::TempDir dir;
  testsupport::FakeClock clock;
  gui::QtPrefs prefs{base::utf8FromPath(dir / "prefs.ini")};
  // Only where files go: nothing names a connection.
  std::map<std::string, std::string> env = {{"TELVIX_CONNECTIONS_FILE", base::utf8FromPath(dir / "connections.json")},
                                            {"LOG_FILE", base::utf8FromPath(dir / "telvix.log")}};
  std::shared_ptr<testsupport::MemoryKv> kv = std::make_shared<testsupport::MemoryKv>();
  std::mutex mu;
  std::vector<std::string> driverKinds;
  std::unique_ptr<runtime::Program> program;
  std::unique_ptr<gui::Engine> engine;
  // The editor of the dialog open now and the answers its dialogs give.
  gui::ConnectionEditor* editor = nullptr;
  guitest::FakeDialogs* dialogs = nullptr;
  std::deque<std::optional<std::string>> files;

  Walk() {
    runtime::Options opts;
    opts.dryRun = true;
    opts.env = [this](const std::string& k) { return env.contains(k) ? env.at(k) : std::string(); };
    opts.secrets = std::make_shared<secret::KeyringStore>(kv);
    opts.client = std::make_shared<helper::Client>(std::make_shared<testsupport::CountingDialer>());
    opts.discover = [] { return std::vector<monitor::ProfileEntry>{}; };
    opts.prefs = &prefs;
    opts.monitorOptions = {monitor::WithClock(&clock),
                           monitor::WithDriverFactory([this](const monitor::Kind& kind, const monitor::DriverDeps&) {
                             std::lock_guard l(mu);
                             driverKinds.push_back(kind);
                             return std::make_unique<testsupport::FixedDriver>(true);
                           })};
    program = runtime::Program::Open(std::move(opts));
    engine = gui::NewRuntimeEngine(*program);
  }

  // The dialog as the tray application opens it, with the connection tab
  // of the running program; only the editor's dialogs and tasks are the
  // test's.
  std::unique_ptr<gui::SettingsDialog> open() {
    auto real = gui::NewConnectionTabFactory(*engine, [this](gui::ConnectionEditor::Deps& d) {
      auto fd = std::make_unique<guitest::FakeDialogs>();
      fd->files = files;
      dialogs = fd.get();
      d.dialogs = std::move(fd);
      d.spawn = [](std::function<void()> fn) { fn(); };
      d.post = [](std::function<void()> fn) { fn(); };
      d.delay = [](int, std::function<void()>) {};
      d.listProfiles = [] { return std::vector<std::string>{}; };
    });
    gui::SettingsDeps s;
    s.engine = engine.get();
    s.prefs = &prefs;
    s.connections = [this, real](QWidget* parent, std::string activeID,
                                 std::function<void(const vpnconn::Connection&)> onActiveChange) {
      auto tab = real(parent, std::move(activeID), std::move(onActiveChange));
      editor = dynamic_cast<gui::ConnectionEditor*>(tab.get());
      return tab;
    };
    s.netlock.spawn = [](std::function<void()> fn) { fn(); };
    s.netlock.post = [](std::function<void()> fn) { fn(); };
    auto d = std::make_unique<gui::SettingsDialog>(nullptr, std::move(s));
    EXPECT_NE(editor, nullptr) << "the connection tab is the editor";
    return d;
  }
};

TEST(NewUserWalk, ImportPasswordActiveLockAndTheMonitorWatchesIt) {
  Walk w;
  ASSERT_TRUE(w.program->Store()) << "the store opens on an empty file";
  ASSERT_TRUE(w.program->Store()->List().empty());

  // First opening: import the file, type the password, Save.
  w.files = {std::string(TELVIX_TESTS_DIR) + "/vpnimport/testdata/provider.ovpn"};
  {
    auto d = w.open();
    ASSERT_NE(w.editor, nullptr);
    w.editor->W().btnImportFile->click();
    ASSERT_EQ(w.dialogs->infos.size(), 1u) << w.editor->W().errorLabel->text().toStdString();
    EXPECT_EQ(w.editor->W().nameEntry->text(), "provider");
    guitest::type(w.editor->W().passEntry, kPassword);
    ASSERT_TRUE(d->save()) << d->ErrorLabel()->text().toStdString();
  }
  ASSERT_EQ(w.program->Store()->List().size(), 1u);
  const vpnconn::Connection conn = w.program->Store()->List().front();
  EXPECT_EQ(conn.Name, "provider");
  EXPECT_EQ(conn.Type, vpnconn::TypeOpenVPN);

  // Second opening: the only stored connection is already the active one
  // (nothing to press on "Set Active"); tick the lock, one allow-list
  // entry, Save.
  w.files.clear();
  {
    auto d = w.open();
    ASSERT_NE(w.editor, nullptr);
    EXPECT_EQ(w.editor->CurrentID(), conn.ID);
    EXPECT_EQ(d->ActiveConnectionID(), conn.ID);
    EXPECT_EQ(w.editor->W().activeConnLabel->text(), "\u2605 Active");
    EXPECT_FALSE(w.editor->W().btnMakeActive->isEnabled());
    d->Tabs()->setCurrentWidget(d->NetLock());
    d->NetLock()->Enabled()->click();
    d->NetLock()->AllowEntry()->setPlainText("192.0.2.0/24");
    // No helper answers here: the first Save points that out on the lock
    // tab, the second keeps the lock enabled anyway.
    EXPECT_FALSE(d->save());
    EXPECT_TRUE(d->NetLock()->WarningInstallButton()->isVisibleTo(d->NetLock()));
    ASSERT_TRUE(d->save()) << d->ErrorLabel()->text().toStdString();
  }

  // The store holds the connection, never its password; the keyring does.
  const std::string storeText = readAll(w.dir / "connections.json");
  EXPECT_NE(storeText.find(conn.ID), std::string::npos);
  EXPECT_EQ(storeText.find(kPassword), std::string::npos);
  const auto pass = w.program->Secrets()->Get({conn.ID, std::string(vpnconn::SecretPassword)});
  ASSERT_TRUE(pass);
  EXPECT_EQ(*pass, kPassword);
  bool inKeyring = false;
  for (const auto& [k, v] : w.kv->entries()) inKeyring = inKeyring || v == kPassword;
  EXPECT_TRUE(inKeyring) << "the password is in the keyring";
  EXPECT_EQ(readAll(w.dir / "prefs.ini").find(kPassword), std::string::npos);

  // The preferences and the configuration in force.
  EXPECT_EQ(w.prefs.String("vpn_connection"), conn.ID);
  EXPECT_TRUE(w.prefs.Bool("netlock_enabled", false));
  EXPECT_TRUE(w.prefs.Has("netlock_allow_lan"));
  EXPECT_TRUE(w.prefs.Has("netlock_allow_dns"));
  EXPECT_TRUE(w.prefs.Has("netlock_strict"));
  EXPECT_EQ(w.prefs.String("netlock_allow"), "192.0.2.0/24");
  const auto cfg = w.program->Config();
  EXPECT_TRUE(cfg->NetLockEnabled);
  EXPECT_EQ(cfg->NetLockAllow, std::vector<std::string>{"192.0.2.0/24"});

  // Monitoring watches the connection.
  auto ch = std::make_shared<monitor::StatusChannel>(8);
  const auto ctx = base::Context::background().withCancel();
  w.engine->StartMonitoring(ctx, ch);
  const auto first = ch->receive(ctx.withTimeout(10s));
  ASSERT_TRUE(first);
  EXPECT_NE(first->Profile.find("provider"), std::string::npos) << first->Profile;
  EXPECT_TRUE(first->Connected);
  {
    std::lock_guard l(w.mu);
    ASSERT_FALSE(w.driverKinds.empty());
    EXPECT_EQ(w.driverKinds.back(), "openvpn");
  }
  w.engine->StopMonitoring();
  w.engine->Shutdown();
}

// "Set Active" pressed on a freshly imported connection, before the Save
// that stores it: the Save makes it the watched connection, not the one
// stored before.
TEST(NewUserWalk, SetActiveBeforeTheFirstSaveTakesEffect) {
  Walk w;
  const auto old = guitest::sample(std::string(vpnconn::TypeOpenVPN), "old_office");
  vpnconn::Connection stored = old;
  stored.ID = vpnconn::NewID().value();
  const auto put = w.program->Store()->Put(stored);
  ASSERT_TRUE(put) << put.error().message();
  w.prefs.SetString("vpn_connection", stored.ID);

  w.files = {std::string(TELVIX_TESTS_DIR) + "/vpnimport/testdata/provider.ovpn"};
  {
    auto d = w.open();
    ASSERT_NE(w.editor, nullptr);
    EXPECT_EQ(d->ActiveConnectionID(), stored.ID);
    w.editor->W().btnImportFile->click();
    guitest::type(w.editor->W().passEntry, kPassword);
    const std::string imported = w.editor->CurrentID();
    ASSERT_TRUE(w.editor->W().btnMakeActive->isEnabled());
    w.editor->W().btnMakeActive->click();
    EXPECT_EQ(w.editor->W().activeConnLabel->text(), "\u2605 Active");
    EXPECT_EQ(d->ActiveConnectionID(), imported);
    ASSERT_TRUE(d->save()) << d->ErrorLabel()->text().toStdString();
    EXPECT_EQ(w.prefs.String("vpn_connection"), imported);
    EXPECT_TRUE(w.program->Store()->Get(imported));
  }

  auto ch = std::make_shared<monitor::StatusChannel>(8);
  const auto ctx = base::Context::background().withCancel();
  w.engine->StartMonitoring(ctx, ch);
  const auto first = ch->receive(ctx.withTimeout(10s));
  ASSERT_TRUE(first);
  EXPECT_NE(first->Profile.find("provider"), std::string::npos) << first->Profile;
  w.engine->StopMonitoring();
  w.engine->Shutdown();
}

}  // namespace
