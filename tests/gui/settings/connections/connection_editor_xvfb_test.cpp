// The Connections tab on a real X server, hosted in a plain tabbed dialog
// of the settings dialog's size: the screenshots the README shows.
#include <gtest/gtest.h>

#include <QDialog>
#include <QDir>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>
#include <QVBoxLayout>
#include <QWindow>

#include "editor_fixture.h"
#include "gui/qt_env.h"

namespace {

using namespace std::chrono_literals;

TEST(ConnectionsTabOnX11, OpenVPNAndWireGuardScreenshots) {
  guitest::EditorFixture f;
  auto ovpn = guitest::sample("openvpn", "Office");
  ovpn.Username = "alice";
  ovpn.OpenVPN->TLSMode = "crypt";
  ovpn.OpenVPN->NeedsUserPass = true;
  ovpn.OpenVPN->Ciphers = {"AES-256-GCM", "CHACHA20-POLY1305"};
  ovpn = f.put(ovpn, {{"password", "pw"}, {"tls_key", "key"}});
  auto wg = guitest::sample("wireguard", "Home");
  wg.Server = "wg.example.net";
  wg.WireGuard->DNS = {"10.0.0.1"};
  wg.WireGuard->Keepalive = 25;
  wg = f.put(wg, {{"wg_private", "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk="}});
  f.prov->inspection = {std::string(vpnconn::ProvisionStateProvisioned), ""};

  QDialog dlg;
  dlg.setWindowTitle("Settings");
  dlg.resize(700, 580);
  auto* layout = new QVBoxLayout(&dlg);
  auto* tabs = new QTabWidget;
  layout->addWidget(tabs);
  auto ed = f.open(ovpn.ID);
  tabs->addTab(ed->Content(), "Connections");
  for (const char* other : {"Network Lock", "General", "Reconnect", "Alerts && UI", "Logging", "Updates"}) {
    tabs->addTab(new QWidget, other);
  }
  dlg.show();
  ASSERT_TRUE(guitest::processUntil([&] { return dlg.windowHandle() && dlg.windowHandle()->isExposed(); }, 10s));

  auto shot = [&](const char* name) {
    guitest::processPending();
    QThread::msleep(150);
    guitest::processPending();
    ASSERT_TRUE(dlg.grab().save(guitest::screenshotDir() + "/" + name));
  };
  EXPECT_EQ(ed->CurrentID(), ovpn.ID);
  EXPECT_TRUE(ed->W().ovpnBox->isVisible());
  EXPECT_TRUE(ed->W().ovpnTLSKeyEntry->isVisible());
  shot("settings-connections-openvpn.png");

  guitest::choose(ed->W().connSelect, "Home");
  EXPECT_TRUE(ed->W().wgBox->isVisible());
  EXPECT_FALSE(ed->W().ovpnBox->isVisible());
  EXPECT_FALSE(ed->W().wgPubKeyLabel->text().isEmpty());
  // The form scrolls: show the WireGuard box down to the OS actions.
  auto* scroll = ed->Content()->findChild<QScrollArea*>();
  ASSERT_NE(scroll, nullptr);
  guitest::processPending();
  scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
  shot("settings-connections-wireguard.png");
  dlg.close();
}

}  // namespace
