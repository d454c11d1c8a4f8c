// The settings dialog on a real X server: each of its tabs as the user
// meets it, the lock tab with a bad allow-list line marked and the helper
// status from a helper on this machine's endpoint.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QScreen>
#include <QStyle>
#include <QStyleFactory>
#include <QWindow>

#include "../qt_env.h"
#include "gui/theme.h"
#include "helper/client.h"
#include "settings_fixture.h"
#include "support/fake_helper_server.h"

namespace {

using namespace std::chrono_literals;

// The dialog's window as the X server shows it.
void screenshot(QWidget& w, const QString& name) {
  guitest::processPending();
  QThread::msleep(150);
  guitest::processPending();
  const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(w.winId());
  ASSERT_FALSE(shot.isNull());
  EXPECT_GE(shot.width(), 700);
  ASSERT_TRUE(shot.save(guitest::screenshotDir() + "/" + name + ".png"));
}

// Both themes: the dark one with its placeholders, disabled controls and
// unticked boxes readable.
class SettingsOnX11Themes : public testing::TestWithParam<const char*> {};

TEST_P(SettingsOnX11Themes, EveryTab) {
  const std::string theme = GetParam();
  const QString suffix = theme == "dark" ? "-dark" : "";
  const QPalette paletteBefore = QApplication::palette();
  const QString styleBefore = QApplication::style()->name();
  gui::applyTheme(theme);
  testsupport::FakeHelperServer helper([](const std::string&) {
    return testsupport::FakeHelperServer::line(R"({"v":1,"ok":true,"version":"1.0.40"})");
  });
  config::Config cfg = guitest::SettingsFixture::baseConfig();
  cfg.Theme = theme;
  cfg.NetLockAllowLAN = true;
  cfg.NetLockAllow = {"10.0.0.0/8", "vpn.example.com:443/tcp"};
  guitest::SettingsFixture f(cfg);
  f.engine.helperClient = std::make_shared<helper::Client>(
      helper::NewPlatformDialer(helper.endpoint(), helper::CurrentUserPrincipal().value_or("")));
  gui::SettingsDialog& d = f.open();
  ASSERT_TRUE(guitest::processUntil([&] { return d.windowHandle() && d.windowHandle()->isExposed(); }, 10s));
  EXPECT_EQ(d.size(), QSize(700, 580));

  gui::NetLockUI* lock = d.NetLock();
  EXPECT_EQ(lock->HelperStatus()->text(), "Helper Status: Running (Version 1.0.40)");
  lock->AllowEntry()->setPlainText("10.0.0.0/8\nvpn.example.com:443/tcp\nvpn.example.net:99999/udp");
  EXPECT_FALSE(lock->AllowError()->isHidden());

  const std::pair<int, const char*> tabs[] = {{1, "settings-network-lock"}, {2, "settings-general"},
                                              {3, "settings-reconnect"},    {4, "settings-alerts"},
                                              {5, "settings-logging"},      {6, "settings-updates"}};
  d.Entry("alert_min_duration_sec")->setText("4000");
  for (const auto& [index, name] : tabs) {
    d.Tabs()->setCurrentIndex(index);
    screenshot(d, name + suffix);
  }
  EXPECT_FALSE(d.AlertMinMark()->isHidden());

  // Save with the bad line: the dialog stays open with the error.
  d.Tabs()->setCurrentIndex(1);
  d.SaveButton()->click();
  EXPECT_TRUE(d.isVisible());
  EXPECT_TRUE(d.ErrorLabel()->isVisible());
  screenshot(d, "settings-save-error" + suffix);
  d.reject();
  QApplication::setStyle(QStyleFactory::create(styleBefore));
  QApplication::setPalette(paletteBefore);
}

INSTANTIATE_TEST_SUITE_P(SettingsOnX11, SettingsOnX11Themes, testing::Values("light", "dark"));

// Save with the lock enabled and no helper behind it stops on the lock tab
// with the warning and its install button, as the user sees them.
TEST(SettingsOnX11, LockWithoutHelperWarning) {
  std::string endpoint;
  {
    testsupport::FakeHelperServer gone([](const std::string&) { return testsupport::HelperReply{}; });
    endpoint = gone.endpoint();
  }
  config::Config cfg = guitest::SettingsFixture::baseConfig();
  cfg.Theme = "light";
  guitest::SettingsFixture f(cfg);
  f.engine.helperClient = std::make_shared<helper::Client>(
      helper::NewPlatformDialer(endpoint, helper::CurrentUserPrincipal().value_or("")));
  gui::SettingsDialog& d = f.open();
  ASSERT_TRUE(guitest::processUntil([&] { return d.windowHandle() && d.windowHandle()->isExposed(); }, 10s));
  d.SaveButton()->click();
  EXPECT_TRUE(d.isVisible());
  EXPECT_EQ(d.Tabs()->currentIndex(), 1);
  EXPECT_TRUE(d.NetLock()->WarningInstallButton()->isVisible());
  screenshot(d, "settings-lock-no-helper");
  d.reject();
}

}  // namespace
