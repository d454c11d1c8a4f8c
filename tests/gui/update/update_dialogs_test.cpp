#include "gui/update/update_dialogs.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QMessageBox>
#include <QProgressDialog>

#include "gui/fakes.h"
#include "gui/qt_env.h"
#include "gui/tray/tray_app.h"
#include "gui/update/update_available_dialog.h"
#include "release_server.h"
#include "support/memory_log.h"

namespace {

using namespace std::chrono_literals;
using guitest::ReleaseServer;

QString u(const char* s) {
  return QString::fromUtf8(s);
}

// The manual flow over a plain window, against the release server.
struct FlowRig : ReleaseServer {
  FlowRig() : cfg(config()) {}

  gui::UpdateDialogs& flow() {
    if (!dialogs) {
      dialogs = std::make_unique<gui::UpdateDialogs>(
          gui::UpdateDialogs::Deps{.parent = &window,
                                   .config = [this] { return std::make_shared<const config::Config>(cfg); },
                                   .ctx = ctx,
                                   .quit = [this] { ++quits; },
                                   .openURL = [this](const QUrl& url) { opened.push_back(url); },
                                   .seams = seams()});
    }
    return *dialogs;
  }

  // Waits for the flow to show a dialog of type T titled `title` and for
  // its other dialogs to close.
  template <class T>
  T* await(const QString& title) {
    T* found = nullptr;
    guitest::processUntil([&] {
      const auto open = flow().OpenDialogs();
      found = open.size() == 1 ? qobject_cast<T*>(open[0]) : nullptr;
      return found != nullptr && found->windowTitle() == title;
    });
    return found != nullptr && found->windowTitle() == title ? found : nullptr;
  }

  // The text of the one message box left open, as "Title: text".
  std::string outcome() {
    guitest::processUntil([&] {
      const auto open = flow().OpenDialogs();
      return open.size() == 1 && qobject_cast<QMessageBox*>(open[0]) != nullptr;
    });
    const auto open = flow().OpenDialogs();
    if (open.size() != 1) return "<" + std::to_string(open.size()) + " dialogs>";
    auto* box = qobject_cast<QMessageBox*>(open[0]);
    if (box == nullptr) return "<" + std::string(open[0]->metaObject()->className()) + ">";
    return (box->windowTitle() + ": " + box->text()).toStdString();
  }

  gui::UpdateAvailableDialog* offered() {
    flow().Show();
    return await<gui::UpdateAvailableDialog>("Update Available");
  }

  static void click(QWidget* dialog, const QString& text) {
    for (auto* b : dialog->findChildren<QAbstractButton*>()) {
      if (b->text() == text) {
        b->click();
        guitest::processPending();
        return;
      }
    }
    ADD_FAILURE() << "no button " << text.toStdString();
  }

  // Waits until no task of the flow runs any more, then lets anything they
  // posted arrive.
  bool settle() {
    const bool ended = guitest::processUntil([&] { return flow().RunningTasks() == 0; }, 3s);
    guitest::processPending();
    return ended;
  }

  config::Config cfg;
  base::Context ctx = base::Context::background().withCancel();
  QWidget window;
  int quits = 0;
  std::vector<QUrl> opened;
  std::unique_ptr<gui::UpdateDialogs> dialogs;
};

TEST(UpdateDialogs, CheckOutcomes) {
  const struct {
    const char* label;
    std::function<void(FlowRig&)> setup;
    std::string want;
    std::size_t requests;
  } cases[] = {
      {"disabled",
       [](FlowRig& r) {
         r.cfg.UpdateDisabled = true;
         r.publish({});
       },
       "Updates: Auto-update is disabled in settings.", 0},
      {"no source",
       [](FlowRig& r) {
         r.cfg.UpdateRepo = " ";
         r.cfg.UpdateBaseURL = "\t";
       },
       "Updates: No update source configured. Enter one under Settings \u2192 Updates \u2192 Update repo (owner/repo).",
       0},
      {"same version", [](FlowRig& r) { r.publish({.tag = "1.0.40"}); }, "Updates: You are up to date (v1.0.40).", 1},
      {"nothing on the channel shows the running version unchanged",
       [](FlowRig& r) { r.publish({.tag = "v1.0.50", .prerelease = true}); }, "Updates: You are up to date (1.0.40).",
       1},
      {"web site only",
       [](FlowRig& r) {
         r.cfg.UpdateRepo = "";
         r.cfg.UpdateBaseURL = " " + r.server.url("/site") + " ";
         r.server.route("/site/manifest.json", updatetest::Reply{200, R"({"version":"1.0.40","assets":[]})"});
       },
       "Updates: You are up to date (v1.0.40).", 1},
      {"check failed", [](FlowRig& r) { r.releases("{}", 503); }, "Error: github api returned 503", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FlowRig rig;
    c.setup(rig);
    rig.flow().Show();
    EXPECT_EQ(rig.outcome(), c.want);
    EXPECT_EQ(rig.server.requests().size(), c.requests);
  }
}

TEST(UpdateDialogs, ProgressWhileCheckingAndClosingItCancels) {
  FlowRig rig;
  rig.server.route("/repos/acme/telvix/releases", updatetest::Reply{200, "[]", {}, 0ms, 0});  // never finishes
  rig.flow().Show();
  auto* progress = rig.await<QProgressDialog>("Checking for Updates");
  ASSERT_NE(progress, nullptr);
  EXPECT_EQ(progress->labelText(), u("Contacting GitHub\u2026"));
  EXPECT_EQ(progress->maximum(), 0);  // indefinite
  ASSERT_TRUE(guitest::processUntil([&] { return !rig.server.requests().empty(); }));

  FlowRig::click(progress, "Cancel");
  EXPECT_TRUE(rig.settle());  // the stalled request ends at once
  EXPECT_TRUE(rig.flow().OpenDialogs().empty());
}

TEST(UpdateDialogs, UpdateAvailableDialog) {
  FlowRig rig;
  rig.publish({});
  auto* dlg = rig.offered();
  ASSERT_NE(dlg, nullptr);
  EXPECT_EQ(dlg->size(), QSize(600, 400));
  EXPECT_EQ(dlg->Versions()->text(), "Current: v1.0.40    Latest: v1.0.41");
  EXPECT_EQ(dlg->Link()->text().contains("View on GitHub"), true);
  EXPECT_EQ(dlg->LinkTarget(), QUrl("https://github.com/acme/telvix/releases/tag/v1.0.41"));
  EXPECT_EQ(dlg->Notes()->toPlainText(), "Faster reconnects.\nFixes the tray icon.");
  EXPECT_TRUE(dlg->Notes()->isReadOnly());
  EXPECT_EQ(dlg->DownloadButton()->text(), "Download");
  EXPECT_EQ(dlg->CancelButton()->text(), "Cancel");

  emit dlg->Link()->linkActivated("#release");
  ASSERT_EQ(rig.opened.size(), 1u);
  EXPECT_EQ(rig.opened[0], QUrl("https://github.com/acme/telvix/releases/tag/v1.0.41"));

  FlowRig::click(dlg, "Cancel");
  EXPECT_TRUE(rig.flow().OpenDialogs().empty());
  EXPECT_EQ(rig.server.requests().size(), 1u);
}

TEST(UpdateDialogs, ReleaseAddressWithoutASchemeLinksToTheWebOrigin) {
  FlowRig rig;
  rig.publish({.htmlURL = "github.com/acme/telvix/releases/tag/v1.0.41"});
  auto* dlg = rig.offered();
  ASSERT_NE(dlg, nullptr);
  emit dlg->Link()->linkActivated("#release");
  ASSERT_EQ(rig.opened.size(), 1u);
  EXPECT_EQ(rig.opened[0], QUrl("https://github.com"));
}

TEST(ParseURLSafe, OnlyWebAddressesWithAHost) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://github.com/acme/telvix/releases/tag/v2", "https://github.com/acme/telvix/releases/tag/v2"},
      {"  http://telvix.example/manifest.json\n", "http://telvix.example/manifest.json"},
      {"github.com/acme/telvix", "https://github.com"},
      {"", "https://github.com"},
      {"https://", "https://github.com"},
      {"file:///C:/Windows/System32/calc.exe", "https://github.com"},
      {"javascript:alert(1)", "https://github.com"},
      {"https://exa mple.com/", "https://github.com"},
  };
  for (const auto& c : cases) EXPECT_EQ(gui::parseURLSafe(c.in), QUrl(c.want)) << c.in;
}

TEST(UpdateDialogs, DownloadOutcomes) {
  const struct {
    const char* label;
    ReleaseServer::Release release;
    bool applyOnExit;
    std::string want;  // "{staged}" stands for the staged path
    bool staged;
  } cases[] = {
      {"no asset", {.asset = false}, true, "Updates: No suitable binary asset found for this platform.", false},
      {"asset missing on the server", {.assetStatus = 404}, true, "Error: download failed with status 404", false},
      {"bad signature", {.goodSignature = false}, true, "Error: signature verification failed", false},
      {"staged without apply on exit",
       {},
       false,
       "Updates: Update downloaded. Restart the app to apply: \n{staged}",
       true},
      {"staged with apply on exit",
       {},
       true,
       "Updates: Update downloaded. It will be applied on next start.\n{staged}\n\nWould you like to restart Telvix "
       "now to apply the update?",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FlowRig rig;
    rig.cfg.ApplyUpdateOnExit = c.applyOnExit;
    rig.publish(c.release);
    auto* dlg = rig.offered();
    ASSERT_NE(dlg, nullptr);
    FlowRig::click(dlg, "Download");
    std::string want = c.want;
    if (auto at = want.find("{staged}"); at != std::string::npos)
      want.replace(at, 8, base::utf8FromPath(update::stagedPath(rig.exe)));
    EXPECT_EQ(rig.outcome(), want);
    if (!c.release.asset) {
      EXPECT_EQ(rig.server.requests().size(), 1u);  // the check only
    }
    EXPECT_EQ(std::filesystem::exists(update::stagedPath(rig.exe)), c.staged);
    EXPECT_FALSE(std::filesystem::exists(update::downloadPath(rig.exe)));
    EXPECT_EQ(rig.quits, 0);
  }
}

TEST(UpdateDialogs, RestartNowQuitsLaterDoesNot) {
  for (const char* answer : {"Later", "Restart Now"}) {
    SCOPED_TRACE(answer);
    FlowRig rig;
    rig.cfg.ApplyUpdateOnExit = true;
    rig.publish({});
    auto* dlg = rig.offered();
    ASSERT_NE(dlg, nullptr);
    FlowRig::click(dlg, "Download");
    auto* box = rig.await<QMessageBox>("Updates");
    ASSERT_NE(box, nullptr);
    FlowRig::click(box, answer);
    EXPECT_EQ(rig.quits, std::string(answer) == "Restart Now" ? 1 : 0);
    EXPECT_TRUE(rig.flow().OpenDialogs().empty());
  }
}

// A download whose dialog is closed, or whose application ends, shows
// nothing afterwards, and the flow can go at any time.
TEST(UpdateDialogs, AbandonedDownloadsShowNothing) {
  for (const char* how : {"dialog closed", "application ends", "flow destroyed"}) {
    SCOPED_TRACE(how);
    FlowRig rig;
    rig.publish({});
    const std::string name = updatetest::assetNameFor(update::kBuildPlatform);
    rig.server.route("/dl/" + name, updatetest::Reply{200, guitest::kNewProgram, {}, 0ms, 10});
    auto* dlg = rig.offered();
    ASSERT_NE(dlg, nullptr);
    FlowRig::click(dlg, "Download");
    auto* progress = rig.await<QProgressDialog>("Downloading");
    ASSERT_NE(progress, nullptr);
    EXPECT_EQ(progress->labelText(), u("Fetching update\u2026"));
    ASSERT_TRUE(guitest::processUntil([&] { return rig.server.requests().size() == 2; }));

    const auto before = std::chrono::steady_clock::now();
    if (std::string(how) == "dialog closed") {
      progress->close();
      EXPECT_TRUE(rig.settle());
      EXPECT_TRUE(rig.flow().OpenDialogs().empty());
    } else if (std::string(how) == "application ends") {
      rig.ctx.cancel();
      EXPECT_TRUE(rig.settle());
      EXPECT_TRUE(rig.flow().OpenDialogs().empty());
    } else {
      rig.dialogs.reset();
      guitest::processPending();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
    EXPECT_FALSE(std::filesystem::exists(update::stagedPath(rig.exe)));
    EXPECT_FALSE(std::filesystem::exists(update::downloadPath(rig.exe)));
  }
}

// From the main window's button to the next start: the release is checked,
// downloaded, verified and staged; "Restart Now" quits the tray
// application, and the start-up activation swaps the new program in.
TEST(UpdateDialogs, EndToEndFromTheTrayApplication) {
  FlowRig rig;
  rig.cfg.ApplyUpdateOnExit = true;
  rig.publish({});

  testsupport::FakeClock clock;
  gui::QtPrefs prefs{base::utf8FromPath(rig.dir / "prefs.ini")};
  guitest::FakeAlarm alarm{clock};
  guitest::FakeNotifier notifier;
  guitest::FakeEngine engine{rig.cfg};
  std::unique_ptr<gui::UpdateDialogs> updates;
  std::atomic<bool> checkerEnded = false;
  int released = 0;
  base::Context appCtx = base::Context::background().withCancel();

  gui::TrayDeps d;
  d.engine = &engine;
  d.prefs = &prefs;
  d.alarm = &alarm;
  d.notifier = &notifier;
  d.clock = &clock;
  d.ctx = appCtx;
  d.releaseContext = [&] {
    ++released;
    appCtx.cancel();
  };
  d.trayAvailable = false;
  d.checkUpdates = [&] {
    if (updates) updates->Show();
  };
  d.runUpdateChecker = [&](const base::Context& c) {
    c.wait();
    checkerEnded = true;
  };
  gui::TrayApp tray(std::move(d));
  updates = std::make_unique<gui::UpdateDialogs>(gui::UpdateDialogs::Deps{.parent = tray.Window(),
                                                                          .config = [&] { return engine.Config(); },
                                                                          .ctx = appCtx,
                                                                          .quit = [&] { tray.Quit(); },
                                                                          .seams = rig.seams()});
  rig.dialogs.reset();
  tray.Start();

  tray.Window()->Button(u("Check for Updates\u2026"))->click();
  auto findOpen = [&]<class T>(const QString& title) -> T* {
    T* found = nullptr;
    guitest::processUntil([&] {
      for (QWidget* w : updates->OpenDialogs())
        if (auto* t = qobject_cast<T*>(w); t != nullptr && t->windowTitle() == title) found = t;
      return found != nullptr;
    });
    return found;
  };
  auto* offer = findOpen.operator()<gui::UpdateAvailableDialog>("Update Available");
  ASSERT_NE(offer, nullptr);
  FlowRig::click(offer, "Download");
  auto* restart = findOpen.operator()<QMessageBox>("Updates");
  ASSERT_NE(restart, nullptr);
  EXPECT_TRUE(rig.file(update::stagedPath(rig.exe)) == guitest::kNewProgram);
  EXPECT_FALSE(checkerEnded);

  FlowRig::click(restart, "Restart Now");
  EXPECT_TRUE(guitest::processUntil([&] { return released == 1; }));
  EXPECT_EQ(engine.unlocks.load(), 1);
  EXPECT_TRUE(checkerEnded);  // the background checker ended with the application
  updates.reset();

  // The next start.
  ASSERT_TRUE(update::applyPendingStagedUpdateAt(rig.exe));
  EXPECT_TRUE(rig.file(rig.exe) == guitest::kNewProgram);
  EXPECT_TRUE(rig.file(update::backupPath(rig.exe)) == guitest::kOldProgram);
  EXPECT_FALSE(std::filesystem::exists(update::stagedPath(rig.exe)));
}

}  // namespace
