#include "gui/settings/netlock_tab.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QMessageBox>
#include <QPointer>

#include "../qt_env.h"
#include "base/fs.h"
#include "helper/client.h"
#include "support/fake_helper_server.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testsupport::FakeHelperServer;
using testsupport::HelperReply;

config::Config lockConfig(bool enabled) {
  config::Config c;
  c.NetLockEnabled = enabled;
  c.NetLockAllowDNS = true;
  c.NetLockAllow = {"10.0.0.0/8", "vpn.example.com:443/tcp"};
  return c;
}

// A client of the fake helper, trusted as the privileged one would be.
std::shared_ptr<helper::Client> clientOf(const std::string& endpoint) {
  return std::make_shared<helper::Client>(
      helper::NewPlatformDialer(endpoint, helper::CurrentUserPrincipal().value_or("")));
}

// Background tasks and hand-backs the test runs when it chooses.
struct Tasks {
  std::vector<std::function<void()>> spawned, posted;
  std::vector<std::pair<int, std::function<void()>>> delayed;
  gui::NetLockDeps deps() {
    gui::NetLockDeps d;
    d.spawn = [this](std::function<void()> fn) { spawned.push_back(std::move(fn)); };
    d.post = [this](std::function<void()> fn) { posted.push_back(std::move(fn)); };
    d.delay = [this](int ms, std::function<void()> fn) { delayed.push_back({ms, std::move(fn)}); };
    return d;
  }
  void runAll() {
    while (!spawned.empty() || !posted.empty()) {
      auto s = std::move(spawned);
      spawned.clear();
      for (auto& fn : s) fn();
      auto p = std::move(posted);
      posted.clear();
      for (auto& fn : p) fn();
    }
  }
};

TEST(NetLockTab, LayoutAndDependentControls) {
  for (const bool enabled : {true, false}) {
    SCOPED_TRACE(enabled ? "lock enabled" : "lock disabled");
    Tasks t;
    gui::NetLockUI tab(nullptr, lockConfig(enabled), nullptr, {}, t.deps());
    EXPECT_EQ(tab.Enabled()->text(), "Enable network lock (kill switch)");
    EXPECT_EQ(tab.Enabled()->isChecked(), enabled);
    EXPECT_FALSE(tab.AllowLAN()->isChecked());
    EXPECT_TRUE(tab.AllowDNS()->isChecked());
    EXPECT_FALSE(tab.Strict()->isChecked());
    EXPECT_EQ(tab.AllowEntry()->toPlainText(), "10.0.0.0/8\nvpn.example.com:443/tcp");
    EXPECT_GE(tab.AllowEntry()->minimumWidth(), 520);
    EXPECT_GE(tab.AllowEntry()->minimumHeight(), 110);
    EXPECT_TRUE(tab.AllowEntry()->placeholderText().startsWith("Extra allowed endpoints, one per line:\n"));
    EXPECT_EQ(tab.AllowEntry()->placeholderText().count('\n'), 4);
    EXPECT_FALSE(tab.AllowError()->isVisibleTo(&tab));

    auto dependent = [&] {
      return std::vector<bool>{tab.AllowLAN()->isEnabled(), tab.AllowDNS()->isEnabled(), tab.Strict()->isEnabled(),
                               tab.AllowEntry()->isEnabled()};
    };
    EXPECT_EQ(dependent(), std::vector<bool>(4, enabled));
    tab.Enabled()->setChecked(!enabled);
    EXPECT_EQ(dependent(), std::vector<bool>(4, !enabled));
  }
}

// The allow list is checked at every change of the text: the parse error
// below the entry, or nothing. Line numbers count the entry's own lines.
TEST(NetLockTab, AllowListMarkedAsTyped) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: no error shown
  } cases[] = {
      {"Valid", "10.0.0.0/8/udp\n[2001:db8::1]:51820/udp\nhost_name.example:443/TCP\nfc00::/7", ""},
      {"BlankLinesOnly", "\n   \n\t\n", ""},
      {"CommentsAndBlanks", "# office\n  192.0.2.10  # printer\n", ""},
      {"BadHost", "10.0.0.0/8\nbad host", "Error: line 2 (\"bad host\"): invalid hostname \"bad host\""},
      {"LineNumberCountsBlankLines", "\n\n10.0.0.0/8\n\n-bad.example",
       "Error: line 5 (\"-bad.example\"): invalid hostname \"-bad.example\""},
      {"Port", "vpn.example.com:65536",
       "Error: line 1 (\"vpn.example.com:65536\"): invalid port \"65536\" (must be "
       "1-65535)"},
      {"SuffixOnly", "  /udp  ", "Error: line 1 (\"/udp\"): missing host after protocol extraction"},
  };
  Tasks t;
  gui::NetLockUI tab(nullptr, lockConfig(true), nullptr, {}, t.deps());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tab.AllowEntry()->setPlainText(QString::fromStdString(c.text));
    EXPECT_EQ(tab.AllowError()->isVisibleTo(&tab), !c.error.empty());
    EXPECT_EQ(tab.AllowError()->text().toStdString(), c.error);
  }
  // Typing a character at a time marks the line and clears the mark.
  tab.AllowEntry()->clear();
  tab.AllowEntry()->insertPlainText("10.0.0.1:");
  EXPECT_FALSE(tab.AllowError()->isVisibleTo(&tab));
  tab.AllowEntry()->insertPlainText("x");
  EXPECT_TRUE(tab.AllowError()->isVisibleTo(&tab));
  tab.AllowEntry()->textCursor().deletePreviousChar();
  EXPECT_FALSE(tab.AllowError()->isVisibleTo(&tab));
}

TEST(NetLockTab, SaveSettings) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> list;
    std::string stored;
  } cases[] = {
      {"TrimmedInOrder",
       "  vpn.example.com:443/tcp \n\n 10.0.0.0/8\t\n192.0.2.1",
       {"vpn.example.com:443/tcp", "10.0.0.0/8", "192.0.2.1"},
       "vpn.example.com:443/tcp,10.0.0.0/8,192.0.2.1"},
      {"BlankLinesOnly", "\n  \n", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    gui::QtPrefs prefs(base::utf8FromPath(dir / "prefs.ini"));
    Tasks t;
    gui::NetLockUI tab(nullptr, lockConfig(false), nullptr, {}, t.deps());
    tab.Enabled()->setChecked(true);
    tab.AllowLAN()->setChecked(true);
    tab.Strict()->setChecked(true);
    tab.AllowEntry()->setPlainText(QString::fromStdString(c.text));
    config::Config cfg = lockConfig(false);
    ASSERT_FALSE(tab.saveSettings(prefs, cfg));
    EXPECT_TRUE(cfg.NetLockEnabled && cfg.NetLockAllowLAN && cfg.NetLockAllowDNS && cfg.NetLockStrict);
    EXPECT_EQ(cfg.NetLockAllow, c.list);
    EXPECT_TRUE(prefs.Bool("netlock_enabled", false));
    EXPECT_TRUE(prefs.Bool("netlock_allow_lan", false));
    EXPECT_TRUE(prefs.Bool("netlock_allow_dns", false));
    EXPECT_TRUE(prefs.Bool("netlock_strict", false));
    EXPECT_TRUE(prefs.Has("netlock_allow"));
    EXPECT_EQ(prefs.String("netlock_allow"), c.stored);
  }

  testsupport::TempDir dir;
  gui::QtPrefs prefs(base::utf8FromPath(dir / "prefs.ini"));
  Tasks t;
  gui::NetLockUI tab(nullptr, lockConfig(false), nullptr, {}, t.deps());
  tab.Enabled()->setChecked(true);
  tab.AllowEntry()->setPlainText("10.0.0.0/8\nnot a host");
  config::Config cfg = lockConfig(false);
  const auto err = tab.saveSettings(prefs, cfg);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "extra allowed endpoints: line 2 (\"not a host\"): invalid hostname \"not a host\"");
  EXPECT_FALSE(cfg.NetLockEnabled);
  EXPECT_EQ(cfg.NetLockAllow, lockConfig(false).NetLockAllow);
  EXPECT_FALSE(prefs.Has("netlock_enabled"));
  EXPECT_FALSE(prefs.Has("netlock_allow"));
}

// The status line from a real "version" request to a helper on this
// machine's endpoint, asked off the user-interface thread.
TEST(NetLockTab, HelperStatusLine) {
  struct Case {
    const char* name;
    std::function<HelperReply(const std::string&)> helper;  // null: nothing listens
    std::string status;
  } cases[] = {
      {"Running", [](const std::string&) { return FakeHelperServer::line(R"({"v":1,"ok":true,"version":"1.0.40"})"); },
       "Helper Status: Running (Version 1.0.40)"},
      {"Refused",
       [](const std::string&) {
         return FakeHelperServer::line(R"({"v":1,"ok":false,"code":"unauthorized","message":"user not allowed"})");
       },
       "Helper Status: Not running or not installed (unauthorized: user not allowed)"},
      {"Hung",
       [](const std::string&) {
         return HelperReply{"", true};
       },
       "Helper Status: Not running or not installed (Telvix helper unavailable: response unavailable)"},
      {"Absent", nullptr, "Helper Status: Not running or not installed (Telvix helper unavailable: open "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string endpoint;
    std::unique_ptr<FakeHelperServer> server;
    if (c.helper) {
      server = std::make_unique<FakeHelperServer>(c.helper);
      endpoint = server->endpoint();
    } else {
      FakeHelperServer gone([](const std::string&) { return HelperReply{}; });
      endpoint = gone.endpoint();
    }
    Tasks t;
    gui::NetLockUI tab(nullptr, lockConfig(true), clientOf(endpoint), {}, t.deps());
    EXPECT_EQ(tab.HelperStatus()->text(), QString::fromUtf8("Checking helper status\u2026"));
    ASSERT_EQ(t.spawned.size(), 1u) << "the check runs as a background task";
    const auto start = std::chrono::steady_clock::now();
    t.runAll();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << "the version request has a 2-second deadline";
    EXPECT_TRUE(tab.HelperStatus()->text().toStdString().starts_with(c.status))
        << tab.HelperStatus()->text().toStdString();
    if (server) {
      EXPECT_EQ(server->requests(), std::vector<std::string>{R"({"v":1,"op":"version"})"});
    }

    // Refresh asks again.
    tab.RefreshButton()->click();
    EXPECT_EQ(tab.HelperStatus()->text(), QString::fromUtf8("Checking helper status\u2026"));
    EXPECT_EQ(t.spawned.size(), 1u);
  }
}

TEST(NetLockTab, NoHelperClient) {
  Tasks t;
  gui::NetLockUI tab(nullptr, lockConfig(true), nullptr, {}, t.deps());
  EXPECT_EQ(tab.HelperStatus()->text(), "Helper Status: Unavailable (Client not initialized)");
  tab.RefreshButton()->click();
  EXPECT_EQ(tab.HelperStatus()->text(), "Helper Status: Unavailable (Client not initialized)");
  EXPECT_TRUE(t.spawned.empty());
  EXPECT_TRUE(tab.Enabled()->isChecked());
}

// An answer that arrives after the tab was closed is dropped: the request
// is really made and answered, and the hand-back finds the tab gone and
// touches nothing of it (the sanitizer build sees any use of the freed
// tab).
TEST(NetLockTab, LateAnswerAfterClose) {
  FakeHelperServer server(
      [](const std::string&) { return FakeHelperServer::line(R"({"v":1,"ok":true,"version":"1"})"); });
  Tasks t;
  auto tab = std::make_unique<gui::NetLockUI>(nullptr, lockConfig(true), clientOf(server.endpoint()), logging::Logger{},
                                              t.deps());
  QPointer<QLabel> status = tab->HelperStatus();
  tab.reset();
  EXPECT_TRUE(status.isNull());
  ASSERT_EQ(t.spawned.size(), 1u);
  t.spawned.front()();
  EXPECT_EQ(server.requests(), std::vector<std::string>{R"({"v":1,"op":"version"})"}) << "the answer came";
  ASSERT_EQ(t.posted.size(), 1u) << "the answer is handed back to the user-interface thread";
  t.posted.front()();
}

QMessageBox* openBox(QWidget* parent, const QString& title) {
  for (QMessageBox* b : parent->findChildren<QMessageBox*>()) {
    if (b->isVisible() && b->windowTitle() == title) return b;
  }
  return nullptr;
}

void answer(QMessageBox* box, QMessageBox::StandardButton b) {
  ASSERT_NE(box, nullptr);
  box->button(b)->click();
  guitest::processPending();
}

// Install and uninstall: confirmation, the elevated launch off the
// user-interface thread, the outcome, and a status check 3 seconds later.
TEST(NetLockTab, HelperInstallAndUninstall) {
  struct Case {
    const char* name;
    bool install;
    std::optional<std::string> launchError;
    std::vector<std::string> args;
    QString outcomeTitle, outcomeText;
  } cases[] = {
      {"Install",
       true,
       std::nullopt,
       {"install", "--allow", "1000"},
       "Helper Installation",
       "Elevation prompt launched. After completing the setup, click 'Refresh Status' to verify."},
      {"InstallRefused",
       true,
       "the user declined",
       {"install", "--allow", "1000"},
       "Error",
       "failed to launch elevated install: launch elevated helper installation: the user declined"},
      {"Uninstall",
       false,
       std::nullopt,
       {"uninstall"},
       "Helper Uninstallation",
       "Elevation prompt launched to remove the helper service."},
      {"UninstallRefused",
       false,
       "no such program",
       {"uninstall"},
       "Error",
       "failed to launch elevated uninstall: launch elevated helper uninstallation: no such program"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tasks t;
    std::vector<std::vector<std::string>> launched;
    gui::NetLockDeps deps = t.deps();
    deps.elevation.findBinary = [] { return base::Result<std::string>("/opt/telvix/telvix-helper"); };
    deps.elevation.currentUser = [] { return base::Result<std::string>("1000"); };
    deps.elevation.launch = [&](const std::string& program,
                                const std::vector<std::string>& args) -> base::Result<void> {
      EXPECT_EQ(program, "/opt/telvix/telvix-helper");
      launched.push_back(args);
      if (c.launchError) return base::fail(*c.launchError);
      return base::ok();
    };
    gui::NetLockUI tab(nullptr, lockConfig(true), nullptr, {}, std::move(deps));
    tab.show();
    QPushButton* button = c.install ? tab.InstallButton() : tab.RemoveButton();
    const QString confirmTitle = c.install ? "Install Privileged Helper" : "Uninstall Privileged Helper";

    // "No" launches nothing.
    button->click();
    answer(openBox(&tab, confirmTitle), QMessageBox::No);
    t.runAll();
    EXPECT_TRUE(launched.empty());

    button->click();
    QMessageBox* confirm = openBox(&tab, confirmTitle);
    ASSERT_NE(confirm, nullptr);
    EXPECT_TRUE(confirm->text().contains("requires administrator"));
    answer(confirm, QMessageBox::Yes);
    EXPECT_TRUE(launched.empty()) << "the launch is a background task";
    EXPECT_FALSE(tab.InstallButton()->isEnabled());
    EXPECT_FALSE(tab.RemoveButton()->isEnabled());
    t.runAll();
    EXPECT_EQ(launched, std::vector<std::vector<std::string>>{c.args});
    EXPECT_TRUE(tab.InstallButton()->isEnabled());
    QMessageBox* outcome = openBox(&tab, c.outcomeTitle);
    ASSERT_NE(outcome, nullptr);
    EXPECT_EQ(outcome->text(), c.outcomeText);
    answer(outcome, QMessageBox::Ok);

    if (c.launchError) {
      EXPECT_TRUE(t.delayed.empty());
    } else {
      ASSERT_EQ(t.delayed.size(), 1u);
      EXPECT_EQ(t.delayed[0].first, 3000);
      tab.HelperStatus()->clear();
      t.delayed[0].second();
      EXPECT_EQ(tab.HelperStatus()->text(), "Helper Status: Unavailable (Client not initialized)");
    }
  }
}

}  // namespace
