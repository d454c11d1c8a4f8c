// The connection editor driven through its real widgets, over a real store
// file and the keyring store on an in-memory keyring.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QTimer>
#include <set>

#include "editor_fixture.h"
#include "gui/fakes.h"
#include "gui/qt_env.h"
#include "gui/settings/connections/connection_tab_factory.h"
#include "gui/ui_pause_meter.h"
#include "vpnconn/wg_key.h"

namespace {

using guitest::choose;
using guitest::EditorFixture;
using guitest::type;

// The tests compare the whole label text, so the check mark and the wording must match what the
// editor writes, character for character.
const QString kStored = QString::fromUtf8("\u2713 Stored in OS Keyring");
// The private key has to be valid, since the tests derive a public key from it. It must also stay
// equal to the private key in testdata/home.conf: the import test compares the two.
const char* kWGKey = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
// Typed as a preshared key in the round trip test, and expected from testdata/home.conf by the
// import test, so the constant and that file must change together.
const char* kWGPSK = "FpCyhws9cxwWoV4xELtfJvjJN+zQVRPISllRWgeopVE=";

// Asks whether the widget would be visible if the editor's content were on screen. Most tests
// never show the window, and there isVisible() would be false for every widget, whatever the form
// had decided.
bool shown(const gui::ConnectionEditor& ed, QWidget* w) {
  return w->isVisibleTo(const_cast<gui::ConnectionEditor&>(ed).Content());
}

// Builds the path from the tests directory fixed at compile time. The samples belong to the import
// parser's tests, so an edit to one of them can change what the import test below expects.
std::string testdata(const std::string& name) {
  return std::string(TELVIX_TESTS_DIR) + "/vpnimport/testdata/" + name;
}

// Which advanced box and which rows show, for each type and option.
TEST(ConnectionEditorVisibility, FollowsTypeAndOptions) {
  using W = gui::ConnectionEditor::Widgets;
  // The option runs after the type is chosen. The box is the one advanced box that must show, and
  // the other three must not. The visible and hidden lists hold keys of the map built in the loop,
  // where an unknown key makes at() throw.
  struct Case {
    const char* name;
    const char* type;
    std::function<void(const W&)> option;
    const char* box;
    std::vector<const char*> visible, hidden;
  };
  const std::vector<Case> cases = {
      {"l2tp psk", "L2TP/IPsec", [](const W&) {}, "l2tp", {"psk", "pskStatus", "encrypt"}, {"pap", "tlsKey"}},
      {"l2tp certificate",
       "L2TP/IPsec",
       [](const W& w) { choose(w.l2tpMachineAuthSelect, "Certificate"); },
       "l2tp",
       {},
       {"psk", "pskStatus", "pap"}},
      {"l2tp pap", "L2TP/IPsec", [](const W& w) { choose(w.l2tpUserAuthSelect, "PAP"); }, "l2tp", {"pap", "psk"}, {}},
      {"l2tp pap then chap",
       "L2TP/IPsec",
       [](const W& w) {
         // PAP is chosen first so that its warning has appeared before CHAP replaces it. Going
         // straight to CHAP would only show that the warning never came, not that it goes away
         // again.
         choose(w.l2tpUserAuthSelect, "PAP");
         choose(w.l2tpUserAuthSelect, "CHAP");
       },
       "l2tp",
       {},
       {"pap"}},
      {"sstp", "SSTP", [](const W&) {}, "sstp", {}, {"psk", "tlsKey"}},
      {"openvpn none", "OpenVPN", [](const W&) {}, "ovpn", {}, {"tlsKey", "tlsKeyStatus"}},
      {"openvpn tls-auth",
       "OpenVPN",
       [](const W& w) { choose(w.ovpnTLSModeSelect, "TLS-Auth"); },
       "ovpn",
       {"tlsKey", "tlsKeyStatus"},
       {}},
      {"openvpn tls-crypt",
       "OpenVPN",
       [](const W& w) { choose(w.ovpnTLSModeSelect, "TLS-Crypt"); },
       "ovpn",
       {"tlsKey", "tlsKeyStatus"},
       {}},
      {"wireguard", "WireGuard", [](const W&) {}, "wg", {"wgKey", "wgPSK"}, {"psk", "tlsKey"}},
  };
  // Each case gets its own fixture and editor, so an option chosen in one case cannot carry over
  // into the next.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EditorFixture f;
    f.put(guitest::sample("l2tp", "Office"));
    auto ed = f.open();
    const W& w = ed->W();
    // The stored connection is L2TP, so for the other types it is this choice that has to swap the
    // advanced boxes.
    choose(w.typeSelect, tc.type);
    tc.option(w);
    const std::map<std::string, QWidget*> named = {
        {"l2tp", w.l2tpBox},           {"sstp", w.sstpBox},
        {"ovpn", w.ovpnBox},           {"wg", w.wgBox},
        {"psk", w.l2tpPSKEntry},       {"pskStatus", w.l2tpPSKStatus},
        {"pap", w.l2tpPAPWarning},     {"encrypt", w.l2tpEncryptCheck},
        {"tlsKey", w.ovpnTLSKeyEntry}, {"tlsKeyStatus", w.ovpnTLSKeyStatus},
        {"wgKey", w.wgPrivKeyEntry},   {"wgPSK", w.wgPSKEntry},
    };
    // Each box is checked both ways. For the SSTP case, for example, the sstp box must be shown,
    // and l2tp, ovpn and wg must be hidden.
    for (const char* box : {"l2tp", "sstp", "ovpn", "wg"}) {
      EXPECT_EQ(shown(*ed, named.at(box)), std::string(box) == tc.box) << box;
    }
    for (const char* v : tc.visible) EXPECT_TRUE(shown(*ed, named.at(v))) << v;
    for (const char* h : tc.hidden) EXPECT_FALSE(shown(*ed, named.at(h))) << h;
    // The main form is the same for every type.
    for (QWidget* always : {static_cast<QWidget*>(w.serverEntry), static_cast<QWidget*>(w.portEntry),
                            static_cast<QWidget*>(w.userEntry), static_cast<QWidget*>(w.passEntry),
                            static_cast<QWidget*>(w.btnImportCert), static_cast<QWidget*>(w.btnImportCA)}) {
      EXPECT_TRUE(shown(*ed, always));
    }
  }
}

// A click on the managed box takes effect in the form at once, without a save: Apply and Remove
// are for managed connections only, while Test stays available for the others. The sample has to
// start out managed, or the first check fails.
TEST(ConnectionEditorVisibility, ManagedBoxEnablesTheOSActions) {
  EditorFixture f;
  f.put(guitest::sample("l2tp", "Office"));
  auto ed = f.open();
  const auto& w = ed->W();
  EXPECT_TRUE(w.btnApply->isEnabled());
  w.managedCheck->click();
  EXPECT_FALSE(ed->EditingConn().Managed);
  EXPECT_FALSE(w.btnApply->isEnabled());
  EXPECT_FALSE(w.btnRemove->isEnabled());
  EXPECT_TRUE(w.btnTest->isEnabled());
}

TEST(ConnectionEditorLoad, PortFollowsTheTypeUntilTheUserTypesOne) {
  EditorFixture f;
  auto c = guitest::sample("sstp", "Office");
  // A port of 0 means that none was set, so the entry shows the default of the type, 443 for SSTP,
  // and not the stored number.
  c.Port = 0;
  f.put(c);
  auto ed = f.open();
  const auto& w = ed->W();
  EXPECT_EQ(w.portEntry->text(), "443");
  // A typed 0 is refused: the hint does not offer it.
  EXPECT_FALSE(w.portEntry->placeholderText().contains('0')) << w.portEntry->placeholderText().toStdString();
  choose(w.typeSelect, "OpenVPN");
  EXPECT_EQ(w.portEntry->text(), "1194");
  // While the entry holds a default, a new type replaces it: 443 became 1194. 8443 was typed by
  // the user, so the switch to WireGuard must leave it alone.
  type(w.portEntry, "8443");
  choose(w.typeSelect, "WireGuard");
  EXPECT_EQ(w.portEntry->text(), "8443");
}

// A connection without a type (what the first start makes of
// VPN_ENTRY_NAME) has no default port: its entry stays empty, and the
// settings dialog's Save, which saves the shown connection first, succeeds
// with the form untouched.
TEST(ConnectionEditorLoad, WithoutATypeThePortStaysEmptyAndSavesUnchanged) {
  EditorFixture f;
  vpnconn::Connection c;
  c.Name = "Office";
  c = f.put(c);
  auto ed = f.open(c.ID);
  // No type means no default to fall back on, so an empty port entry must also pass the checks
  // that Save makes.
  EXPECT_TRUE(ed->W().portEntry->text().isEmpty());
  EXPECT_EQ(ed->SaveCurrentConnection(), std::nullopt);
}

// Home is opened as the active connection and Office is chosen afterwards, so the second half also
// checks that nothing of Home stays in the form: not its public key, its password state or its
// active mark.
TEST(ConnectionEditorLoad, ShowsOptionsAndSecretStatesNeverSecrets) {
  EditorFixture f;
  auto wg = guitest::sample("wireguard", "Home");
  // The two numbers show both ways of loading an optional value: a keepalive of 0 leaves its entry
  // empty, and an MTU of 1420 is shown as it is.
  wg.WireGuard->Keepalive = 0;
  wg.WireGuard->MTU = 1420;
  wg = f.put(wg, {{"password", "hunter2"}, {"wg_private", kWGKey}});
  auto l2 = guitest::sample("l2tp", "Office");
  l2.L2TP->UserAuth = "chap";
  l2 = f.put(l2);
  auto ed = f.open(wg.ID);
  const auto& w = ed->W();
  EXPECT_EQ(ed->CurrentID(), wg.ID);  // the active one is shown first
  EXPECT_EQ(w.activeConnLabel->text(), QString::fromUtf8("\u2605 Active"));
  EXPECT_FALSE(w.btnMakeActive->isEnabled());
  EXPECT_TRUE(w.passEntry->text().isEmpty());
  EXPECT_EQ(w.passStatus->text(), kStored);
  EXPECT_TRUE(w.wgPrivKeyEntry->text().isEmpty());
  EXPECT_EQ(w.wgPrivKeyStatus->text(), kStored);
  EXPECT_EQ(w.wgPSKStatus->text(), "Not set");
  // The public key can only come from the stored private key, so a right value here proves that
  // the key was read although its entry stays empty.
  EXPECT_EQ(w.wgPubKeyLabel->text().toStdString(), vpnconn::WireGuardPublicKey(kWGKey).value());
  // The form shows server and port as one text for WireGuard. The round trip test below checks the
  // way back, from one text to two fields.
  EXPECT_EQ(w.wgEndpointEntry->text(), "vpn.example.com:51820");
  EXPECT_EQ(w.wgAllowedIPsEntry->text(), "0.0.0.0/0, ::/0");
  EXPECT_TRUE(w.wgKeepaliveEntry->text().isEmpty());
  EXPECT_EQ(w.wgMTUEntry->text(), "1420");
  EXPECT_EQ(w.statusLabel->text(), "Missing on OS (not created yet)");

  choose(w.connSelect, "Office");
  EXPECT_EQ(ed->CurrentID(), l2.ID);
  EXPECT_EQ(w.l2tpUserAuthSelect->currentText(), "CHAP");
  EXPECT_EQ(w.passStatus->text(), "Not set");
  // Office has no WireGuard key. A label that was not cleared on the switch would still show the
  // public key of Home.
  EXPECT_TRUE(w.wgPubKeyLabel->text().isEmpty());
  EXPECT_TRUE(w.activeConnLabel->text().isEmpty());

  // "Set Active" hands the stored connection to the dialog.
  w.btnMakeActive->click();
  // The click calls back exactly once. The button is then disabled without a reload, because the
  // editor itself now counts Office as the active connection.
  ASSERT_EQ(f.madeActive.size(), 1u);
  EXPECT_EQ(f.madeActive[0].ID, l2.ID);
  EXPECT_FALSE(w.btnMakeActive->isEnabled());
}

TEST(ConnectionEditorLoad, WithoutAKeyringTheStatusLabelsAreEmpty) {
  EditorFixture f;
  f.put(guitest::sample("l2tp", "Office"), {{"password", "x"}});
  // The dependencies are filled in by hand because the secret store must stay unset here. The
  // labels are then empty rather than "Not set": without a keyring the editor cannot tell, even
  // though this fixture did store a password.
  gui::ConnectionEditor::Deps d;
  d.store = f.store;
  d.prov = f.prov;
  d.dialogs = std::make_unique<guitest::FakeDialogs>();
  d.spawn = [](std::function<void()> fn) { fn(); };
  d.post = [](std::function<void()> fn) { fn(); };
  gui::ConnectionEditor ed(std::move(d));
  EXPECT_TRUE(ed.W().passStatus->text().isEmpty());
  EXPECT_TRUE(ed.W().l2tpPSKStatus->text().isEmpty());
}

// The shown connection's secrets are read from the keyring on a task; the
// labels say so until it answers, and a read that answers after the user
// moved on to another connection changes nothing.
TEST(ConnectionEditorLoad, SecretLabelsAreReadOnATaskAndOnlyTheLatestShows) {
  EditorFixture f;
  const auto office = f.put(guitest::sample("l2tp", "Office"), {{"password", "x"}});
  f.put(guitest::sample("wireguard", "Home"), {{"wg_private", kWGKey}});
  auto ed = f.open(office.ID);
  const auto& w = ed->W();
  EXPECT_EQ(w.passStatus->text(), kStored);
  // From here on tasks wait in a queue, so the test decides in which order their answers arrive.
  f.holdTasks = true;
  choose(w.connSelect, "Home");
  choose(w.connSelect, "Office");
  EXPECT_EQ(w.passStatus->text(), QString::fromUtf8("Checking keyring\u2026"));
  // Each choice queues two tasks, the keyring read and then the check of the OS entry. The order
  // is Home's read, Home's check, Office's read, Office's check.
  ASSERT_EQ(f.tasks.size(), 4u);
  // Home's read is taken out of the queue and run after Office's, which makes the older answer the
  // last to arrive. It is moved out first because pop_front destroys the element.
  auto homeRead = std::move(f.tasks.front());
  f.tasks.pop_front();
  f.runTasks();
  EXPECT_EQ(w.passStatus->text(), kStored);
  // Home has a WireGuard key and no password. If its answer were accepted now, the password label
  // would turn to "Not set" and a public key would appear under Office.
  homeRead();
  EXPECT_EQ(w.passStatus->text(), kStored) << "Home's answer (no password) shown over Office";
  EXPECT_TRUE(w.wgPubKeyLabel->text().isEmpty());
}

// A slow keyring (each call takes 200 ms, as a locked one asking for its
// password does) never holds the window: not while a connection is shown,
// nor while one is duplicated or deleted (the list takes no other action
// meanwhile).
TEST(ConnectionEditorLoad, ASlowKeyringNeverHoldsTheWindow) {
  EditorFixture f;
  const auto office = f.put(guitest::sample("l2tp", "Office"), {{"password", "x"}});
  f.put(guitest::sample("wireguard", "Home"), {{"wg_private", kWGKey}});
  // Set before the editor is opened, so that even its first keyring read is answered later. From
  // here on the test has to turn the event loop with processUntil before it can check a result.
  f.threads = true;
  auto ed = f.open(office.ID);
  const auto& w = ed->W();
  ASSERT_TRUE(guitest::processUntil([&] { return w.passStatus->text() == kStored; }));
  // The delay starts only after the first load has finished, so the meter below measures the
  // switch to Home and not the opening of the editor.
  f.gate->delayMs = 200;
  guitest::UIPauseMeter meter;
  // The timer makes the choice from inside the running event loop, as a real click would, so a
  // handler that blocks also stops the loop. Passing the editor as context drops the call if the
  // editor is destroyed first.
  QTimer::singleShot(0, ed.get(), [&] { choose(w.connSelect, "Home"); });
  ASSERT_TRUE(guitest::processUntil([&] { return w.wgPrivKeyStatus->text() == kStored; }, std::chrono::seconds(10)));
  EXPECT_EQ(w.wgPubKeyLabel->text().toStdString(), vpnconn::WireGuardPublicKey(kWGKey).value());
  EXPECT_EQ(w.passStatus->text(), "Not set");
  EXPECT_LE(meter.Largest(), guitest::kLongestUIPauseMs) << "showing a connection";

  QTimer::singleShot(0, ed.get(), [&] { w.btnDuplicate->click(); });
  // The disabled Delete button is the sign that the work has begun. Waiting only for an enabled
  // button would succeed at once, before the click had even run.
  ASSERT_TRUE(guitest::processUntil([&] { return !w.btnDelete->isEnabled(); }));
  EXPECT_FALSE(w.connSelect->isEnabled());
  EXPECT_TRUE(w.busyLabel->isVisibleTo(ed->Content()));
  ASSERT_TRUE(guitest::processUntil([&] { return w.btnDelete->isEnabled(); }, std::chrono::seconds(10)));
  // The copy of a WireGuard connection is joined with a hyphen and not a space. The test on
  // duplicated tunnels below covers this name.
  const auto copy = f.byName("Home-Copy");
  ASSERT_TRUE(copy);
  EXPECT_EQ(ed->CurrentID(), copy->ID);
  EXPECT_FALSE(w.busyLabel->isVisibleTo(ed->Content()));

  // The store is read here only once the delete is done: the store holds
  // its own lock while it removes the secrets.
  f.dialogs->confirms = {true};
  // The same two waits as for Duplicate: first until the button is disabled, then until it is
  // enabled again. The meter has run since the switch to Home, so its last reading covers all
  // three actions.
  QTimer::singleShot(0, ed.get(), [&] { w.btnDelete->click(); });
  ASSERT_TRUE(guitest::processUntil([&] { return !w.btnDelete->isEnabled(); }));
  ASSERT_TRUE(guitest::processUntil([&] { return w.btnDelete->isEnabled(); }, std::chrono::seconds(10)));
  EXPECT_LE(meter.Largest(), guitest::kLongestUIPauseMs) << "duplicating and deleting";
  EXPECT_FALSE(f.byName("Home-Copy"));
  // The delay is taken away before the test reads the keyring itself, as that read runs on this
  // thread. The secret of the copy must have gone together with its definition.
  f.gate->delayMs = 0;
  EXPECT_FALSE(f.secret(copy->ID, "wg_private"));
}

TEST(ConnectionEditorLoad, InspectionStatesAndStaleResults) {
  EditorFixture f;
  const auto a = f.put(guitest::sample("l2tp", "Alpha"));
  const auto b = f.put(guitest::sample("sstp", "Beta"));
  // An inspection is a state and a detail. The label joins the two with a colon, and this state is
  // also the one that brings up the button to install the helper.
  f.prov->inspection = {std::string(vpnconn::ProvisionStateNeedsHelper), "the helper service is not running"};
  auto ed = f.open();
  const auto& w = ed->W();
  EXPECT_EQ(w.statusLabel->text(), "Needs helper: the helper service is not running");
  EXPECT_TRUE(shown(*ed, w.btnInstallHelper));

  // A check that ends after the user moved on changes nothing. Each
  // choice starts the keyring read, then the check.
  f.holdTasks = true;
  // Beta is chosen and left again at once, so the queue holds Beta's read, Beta's check, Alpha's
  // read and Alpha's check, in that order.
  choose(w.connSelect, "Beta");
  choose(w.connSelect, "Alpha");
  ASSERT_EQ(f.tasks.size(), 4u);
  // The answer is changed before either check runs. If Beta's late result were accepted, the label
  // would already say "Provisioned" instead of "Checking".
  f.prov->inspection = {std::string(vpnconn::ProvisionStateProvisioned), ""};
  // Index 1 is Beta's check. The emptied element is erased, so that runTasks does not come upon a
  // function with nothing in it.
  auto betaCheck = std::move(f.tasks[1]);
  f.tasks.erase(f.tasks.begin() + 1);
  betaCheck();
  EXPECT_EQ(w.statusLabel->text(), QString::fromUtf8("Checking\u2026"));
  f.runTasks();
  EXPECT_EQ(w.statusLabel->text(), QString::fromUtf8("\u2713 Provisioned on OS"));
  EXPECT_FALSE(shown(*ed, w.btnInstallHelper));
  EXPECT_EQ(ed->CurrentID(), a.ID);
  (void)b;

  f.prov->inspection = {};
  f.prov->inspectError = base::Error("rasdial failed");
  // Tasks run at once again, so the result of the next choice can be read on the following line
  // without emptying a queue.
  f.holdTasks = false;
  choose(w.connSelect, "Beta");
  EXPECT_EQ(w.statusLabel->text(), "Inspect error: rasdial failed");
  ASSERT_TRUE(f.prov->lastTimeout);
  // The check is given about five seconds. The test accepts a range, from just over four up to
  // five, because a little of the time may have passed when the provisioner is called.
  EXPECT_LE(*f.prov->lastTimeout, std::chrono::seconds(5));
  EXPECT_GT(*f.prov->lastTimeout, std::chrono::seconds(4));
}

// Load, edit, Save, for each type: the edits reach the store, typed secrets
// reach the keyring, an entry left empty keeps its stored secret, and no
// secret ever reaches the store file.
TEST(ConnectionEditorSave, RoundTripPerType) {
  using W = gui::ConnectionEditor::Widgets;
  // The stored secrets are in the keyring before the edit. The expected ones are its entire
  // content after Save, because the test also compares the number of entries.
  struct Case {
    const char* type;
    vpnconn::Secrets stored;
    std::function<void(const W&)> edit;
    vpnconn::Secrets expected;
    std::function<void(const vpnconn::Connection&)> check;
  };
  const std::vector<Case> cases = {
      {"l2tp",
       {{"password", "old-password"}, {"psk", "old-psk"}},
       [](const W& w) {
         // Only the shared key is typed. The password entry stays empty, so the old password must
         // still be in the keyring after Save.
         type(w.l2tpPSKEntry, "new-psk");
         choose(w.l2tpUserAuthSelect, "CHAP");
         // A click toggles the box, so the sample has to start with encryption required for the
         // check below to find it switched off.
         w.l2tpEncryptCheck->click();
       },
       {{"password", "old-password"}, {"psk", "new-psk"}},
       [](const vpnconn::Connection& c) {
         ASSERT_TRUE(c.L2TP);
         EXPECT_EQ(c.L2TP->UserAuth, "chap");
         EXPECT_FALSE(c.L2TP->RequireEncryption);
       }},
      {"sstp",
       {{"password", "old-password"}},
       [](const W& w) {
         type(w.passEntry, "new-password");
         // The form shows a label for people and the store keeps a short code: this choice must be
         // saved as "eap-tls".
         choose(w.sstpUserAuthSelect, "Certificate (EAP-TLS)");
       },
       {{"password", "new-password"}},
       [](const vpnconn::Connection& c) {
         ASSERT_TRUE(c.SSTP);
         EXPECT_EQ(c.SSTP->UserAuth, "eap-tls");
       }},
      {"openvpn",
       {{"tls_key", "old-tls-key"}, {"ovpn_client_key", "old-client-key"}},
       [](const W& w) {
         // The TLS mode is chosen but no key is typed, so the stored TLS key must survive the
         // change.
         choose(w.ovpnTLSModeSelect, "TLS-Crypt");
         choose(w.ovpnProtoSelect, "TCP");
         type(w.passEntry, "new-password");
         // One text becomes a list: it is split at the comma and the space after it is dropped,
         // which gives exactly two cipher names.
         type(w.ovpnCiphersEntry, "AES-256-GCM, CHACHA20-POLY1305");
       },
       {{"tls_key", "old-tls-key"}, {"ovpn_client_key", "old-client-key"}, {"password", "new-password"}},
       [](const vpnconn::Connection& c) {
         ASSERT_TRUE(c.OpenVPN);
         EXPECT_EQ(c.OpenVPN->TLSMode, "crypt");
         EXPECT_EQ(c.OpenVPN->Proto, "tcp");
         EXPECT_EQ(c.OpenVPN->Ciphers, (std::vector<std::string>{"AES-256-GCM", "CHACHA20-POLY1305"}));
         // Remotes are not in the form and survive it.
         EXPECT_EQ(c.OpenVPN->Remotes.size(), 2u);
       }},
      {"wireguard",
       {{"wg_private", kWGKey}},
       [](const W& w) {
         type(w.wgPSKEntry, kWGPSK);
         // The endpoint is split on Save: "wg.example.net:51821" must give the server
         // "wg.example.net" and the port 51821.
         type(w.wgEndpointEntry, "wg.example.net:51821");
         type(w.wgKeepaliveEntry, "25");
         // Here the separator is a semicolon, while the cipher list above uses a comma. Both have
         // to give clean entries without spaces.
         type(w.wgDNSEntry, "10.0.0.1; 10.0.0.2");
       },
       {{"wg_private", kWGKey}, {"wg_psk", kWGPSK}},
       [](const vpnconn::Connection& c) {
         EXPECT_EQ(c.Server, "wg.example.net");
         EXPECT_EQ(c.Port, 51821);
         ASSERT_TRUE(c.WireGuard);
         EXPECT_EQ(c.WireGuard->Keepalive, 25);
         EXPECT_EQ(c.WireGuard->DNS, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.type);
    EditorFixture f;
    const auto stored = f.put(guitest::sample(tc.type, "Office"), tc.stored);
    auto ed = f.open();
    const auto& w = ed->W();
    type(w.nameEntry, "Office-2");
    // A WireGuard connection takes its server from the endpoint entry, which its own edit step
    // fills in, so the server entry is left alone for that type.
    if (std::string(tc.type) != "wireguard") type(w.serverEntry, "vpn2.example.com");
    type(w.userEntry, "alice");
    tc.edit(w);

    ASSERT_EQ(ed->SaveCurrentConnection(), std::nullopt) << w.errorLabel->text().toStdString();
    EXPECT_FALSE(shown(*ed, w.errorLabel));
    // The result is read back from the store and not from the form, which would look right even if
    // nothing had been written.
    const auto saved = f.store->Get(stored.ID);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->Name, "Office-2");
    EXPECT_EQ(saved->Username, "alice");
    if (std::string(tc.type) != "wireguard") {
      EXPECT_EQ(saved->Server, "vpn2.example.com");
    }
    // Save only stores the definition. It neither marks the connection as provisioned nor calls
    // Apply on the OS; that is left to the Apply button.
    EXPECT_TRUE(saved->ProvisionedAt.isZero());
    tc.check(*saved);
    EXPECT_EQ(f.prov->count("Apply"), 0);

    for (const auto& [kind, value] : tc.expected) {
      EXPECT_EQ(f.secret(stored.ID, kind), value) << kind;
    }
    // The count catches what the loop above cannot see: an extra entry, such as an empty secret
    // written for an entry that the user left empty.
    EXPECT_EQ(f.kv->entries().size(), tc.expected.size());
    const std::string file = f.storeFile();
    // Finding the new name first proves that this is the file just written. Without that, the
    // searches for secrets below would also pass on an empty or old file.
    EXPECT_NE(file.find("Office-2"), std::string::npos);
    for (const auto& [kind, value] : tc.expected) EXPECT_EQ(file.find(value), std::string::npos) << kind;

    // The form shows the saved connection again, secrets still hidden.
    EXPECT_EQ(ed->CurrentID(), stored.ID);
    EXPECT_TRUE(w.passEntry->text().isEmpty());
    EXPECT_TRUE(w.l2tpPSKEntry->text().isEmpty());
    EXPECT_TRUE(w.wgPSKEntry->text().isEmpty());
  }
}

// Three fields are wrong at the same time: an empty name, an empty server and 70000, which is
// above the highest port, 65535. The password is valid and is typed only to show that a refused
// save does not write it either.
TEST(ConnectionEditorSave, EveryFormErrorIsShownAtOnce) {
  EditorFixture f;
  const auto c = f.put(guitest::sample("l2tp", "Office"));
  auto ed = f.open();
  const auto& w = ed->W();
  type(w.nameEntry, "");
  type(w.serverEntry, "");
  type(w.portEntry, "70000");
  type(w.passEntry, "typed-password");
  const auto err = ed->SaveCurrentConnection();
  ASSERT_TRUE(err);
  const std::string text = w.errorLabel->text().toStdString();
  EXPECT_TRUE(shown(*ed, w.errorLabel));
  // Searching backwards from position 0 can only match at the very start, so this checks that the
  // message begins with the warning sign.
  EXPECT_EQ(text.rfind("\u26a0 ", 0), 0u) << text;
  for (const char* field : {"port: ", "name: ", "server: "}) EXPECT_NE(text.find(field), std::string::npos) << field;
  // Nothing was written, and the form keeps what the user typed.
  EXPECT_EQ(f.store->Get(c.ID)->Name, "Office");
  EXPECT_TRUE(f.kv->entries().empty());
  EXPECT_EQ(w.passEntry->text(), "typed-password");
}

// Without a keyring service the save fails and says so in words the user
// can act on, with the platform's reason.
// Saving over a slow keyring (each call 200 ms): the keyring writes run on
// a task, the window goes on meanwhile, and Save returns once they are done
// with what was saved.
TEST(ConnectionEditorSave, ASlowKeyringNeverHoldsTheWindow) {
  EditorFixture f;
  const auto office = f.put(guitest::sample("l2tp", "Office"));
  f.threads = true;
  auto ed = f.open(office.ID);
  const auto& w = ed->W();
  ASSERT_TRUE(guitest::processUntil([&] { return w.passStatus->text() == "Not set"; }));
  type(w.passEntry, "hunter2");
  // Two typed secrets need at least two slow writes, about 400 ms if one follows the other. On the
  // window's own thread that would show up as a single long pause.
  type(w.l2tpPSKEntry, "shared");
  f.gate->delayMs = 200;
  guitest::UIPauseMeter meter;
  // The outer optional says whether Save has returned at all. The inner one is its answer, where
  // an empty value means success.
  std::optional<std::optional<base::Error>> result;
  // Save is called inside the timer's handler and returns only when the writes are done. The meter
  // can only stay low if the event loop keeps turning while Save waits.
  QTimer::singleShot(0, ed.get(), [&] { result = ed->SaveCurrentConnection(); });
  ASSERT_TRUE(guitest::processUntil([&] { return result.has_value(); }, std::chrono::seconds(30)));
  EXPECT_LE(meter.Largest(), guitest::kLongestUIPauseMs);
  EXPECT_EQ(*result, std::nullopt) << w.errorLabel->text().toStdString();
  EXPECT_TRUE(w.btnDelete->isEnabled());
  f.gate->delayMs = 0;
  EXPECT_EQ(f.secret(office.ID, "password"), "hunter2");
  EXPECT_EQ(f.secret(office.ID, "psk"), "shared");
}

TEST(ConnectionEditorSave, AMissingKeyringIsNamed) {
  EditorFixture f;
  f.put(guitest::sample("l2tp", "Office"));
  auto ed = f.open();
  // The keyring goes away after the editor has loaded, so it is the write during Save that fails
  // and not the first read.
  f.gate->gone = true;
  type(ed->W().passEntry, "new password");
  const auto err = ed->SaveCurrentConnection();
  ASSERT_TRUE(err);
  const std::string text = ed->W().errorLabel->text().toStdString();
#if defined(_WIN32)
  // Only the name of the service depends on the platform. The reason after it comes from the
  // test's own keyring and is the same on both.
  const std::string lead = "The system keyring (Credential Manager) is not available: ";
#else
  const std::string lead = "The system keyring (Secret Service) is not available: ";
#endif
  EXPECT_EQ(text, "\u26a0 " + lead + "The name org.freedesktop.secrets was not provided by any .service files");
}

TEST(ConnectionEditorImport, ProfileFilesAreShownAndSavedWithTheirSecrets) {
  EditorFixture f;
  f.put(guitest::sample("l2tp", "Existing"));
  // The extension is matched in any letter case; the name is the base name.
  std::filesystem::copy_file(testdata("provider.ovpn"), f.dir / "Office.OVPN");
  auto ed = f.open();
  const auto& w = ed->W();

  f.dialogs->files.push_back((f.dir / "Office.OVPN").string());
  w.btnImportFile->click();
  EXPECT_EQ(f.dialogs->extensions, (std::vector<std::string>{".ovpn", ".conf", ".OVPN", ".CONF"}));
  EXPECT_EQ(w.nameEntry->text(), "Office");
  EXPECT_EQ(w.typeSelect->currentText(), "OpenVPN");
  // The form has room for one server although the profile lists three remotes. The check after
  // Save makes sure that all three are kept.
  EXPECT_EQ(w.serverEntry->text(), "vpn1.example.com");
  EXPECT_EQ(w.portEntry->text(), "1194");
  EXPECT_EQ(w.ovpnTLSModeSelect->currentText(), "TLS-Crypt");
  EXPECT_TRUE(shown(*ed, w.ovpnTLSKeyEntry));
  // Secrets found in a profile wait in the editor until Save, in the same way as typed ones.
  EXPECT_TRUE(ed->StagedSecrets().contains("ovpn_client_key"));
  ASSERT_EQ(f.dialogs->infos.size(), 1u);
  // Only the start of the message is compared, since the directives that were left out follow it.
  // One of them is looked for separately below.
  EXPECT_EQ(f.dialogs->infos[0].rfind("Imported .ovpn: Imported successfully.\nNote: unsupported/unsafe directives", 0),
            0u)
      << f.dialogs->infos[0];
  EXPECT_NE(f.dialogs->infos[0].find("script-security"), std::string::npos);
  // Not stored until saved.
  EXPECT_FALSE(f.byName("Office"));

  type(w.passEntry, "typed-password");
  ASSERT_EQ(ed->SaveCurrentConnection(), std::nullopt) << w.errorLabel->text().toStdString();
  const auto office = f.byName("Office");
  ASSERT_TRUE(office);
  EXPECT_EQ(office->Type, "openvpn");
  EXPECT_TRUE(office->Managed);
  EXPECT_EQ(office->OpenVPN->Remotes.size(), 3u);
  // One Save must write both the secrets from the profile and the password typed afterwards.
  for (const char* kind : {"ovpn_client_key", "ovpn_client_cert", "ovpn_ca_cert", "tls_key", "password"}) {
    EXPECT_TRUE(f.secret(office->ID, kind)) << kind;
  }
  const std::string file = f.storeFile();
  // Short pieces are enough: if one of them turns up in the store file, secret text was written
  // there.
  for (const char* secretText : {"MIGHAgEAMBMG", "6a270630af0c5782", "typed-password"}) {
    EXPECT_EQ(file.find(secretText), std::string::npos) << secretText;
  }
  EXPECT_EQ(w.connSelect->currentText(), "Office");

  // A WireGuard file.
  f.dialogs->files.push_back(testdata("home.conf"));
  w.btnImportFile->click();
  EXPECT_EQ(w.typeSelect->currentText(), "WireGuard");
  EXPECT_EQ(w.nameEntry->text(), "home");
  // An IPv6 server is shown without brackets, so the port is what follows the last colon.
  // "2001:db8::1:51820" must therefore be saved with the server "2001:db8::1", which is checked
  // below.
  EXPECT_EQ(w.wgEndpointEntry->text(), "2001:db8::1:51820");
  EXPECT_EQ(w.wgAddressesEntry->text(), "10.200.0.2/32, fd00:200::2/128");
  EXPECT_EQ(w.wgKeepaliveEntry->text(), "25");
  EXPECT_EQ(f.dialogs->infos.back(), "Imported WireGuard: WireGuard configuration imported successfully.");
  ASSERT_EQ(ed->SaveCurrentConnection(), std::nullopt) << w.errorLabel->text().toStdString();
  const auto home = f.byName("home");
  ASSERT_TRUE(home);
  EXPECT_EQ(home->Server, "2001:db8::1");
  EXPECT_EQ(f.secret(home->ID, "wg_private"), kWGKey);
  EXPECT_EQ(f.secret(home->ID, "wg_psk"), kWGPSK);
  EXPECT_EQ(f.storeFile().find(kWGKey), std::string::npos);

  // A provider's file with wg-quick hooks imports; the hooks are listed.
  f.dialogs->files.push_back(testdata("provider_hooks.conf"));
  w.btnImportFile->click();
  EXPECT_EQ(w.nameEntry->text(), "provider_hooks");
  // The whole message is compared, including the line numbers 6 and 7, so a line added above the
  // hooks in that sample file changes the expected text.
  EXPECT_EQ(f.dialogs->infos.back(),
            "Imported WireGuard: Imported successfully.\nNote: unsupported settings were left out:\n"
            "PostUp (line 6) is not supported and was left out\n"
            "PreDown (line 7) is not supported and was left out");

  // Anything else is refused; a broken profile says why.
  std::ofstream(f.dir / "notes.txt") << "remote x";
  // The fake dialog hands over this path although its extension was not among those offered, so
  // the editor has to check the extension itself.
  f.dialogs->files.push_back((f.dir / "notes.txt").string());
  w.btnImportFile->click();
  EXPECT_EQ(w.errorLabel->text(), QString::fromUtf8("\u26a0 Please select a .ovpn or .conf file."));
  std::filesystem::copy_file(testdata("two_peers.conf"), f.dir / "two.conf");
  f.dialogs->files.push_back((f.dir / "two.conf").string());
  w.btnImportFile->click();
  // Only the lead is compared, because the parser's own reason follows it.
  EXPECT_TRUE(w.errorLabel->text().startsWith(QString::fromUtf8("\u26a0 Failed to parse WireGuard .conf file: ")))
      << w.errorLabel->text().toStdString();
}

TEST(ConnectionEditorActions, NewPicksAFreeNameAndLivesInTheFormUntilSaved) {
  EditorFixture f;
  auto a = guitest::sample("l2tp", "New VPN Connection");
  // The second name is in lower case on purpose. The search for a free name ignores letter case,
  // so "(2)" counts as taken and the new connection becomes "(3)".
  auto b = guitest::sample("l2tp", "new vpn connection (2)");
  f.put(a);
  f.put(b);
  auto ed = f.open();
  const auto& w = ed->W();
  w.btnNew->click();
  EXPECT_EQ(w.nameEntry->text(), "New VPN Connection (3)");
  EXPECT_EQ(w.typeSelect->currentText(), "L2TP/IPsec");
  EXPECT_EQ(w.portEntry->text(), "1701");
  EXPECT_TRUE(w.managedCheck->isChecked());
  // The list has no entry for a connection that was never stored, so nothing is selected in it.
  EXPECT_EQ(w.connSelect->currentIndex(), -1);
  EXPECT_EQ(f.store->List().size(), 2u);

  // Saving an untouched new connection stores nothing and is no error.
  EXPECT_EQ(ed->SaveCurrentConnection(), std::nullopt);
  EXPECT_EQ(f.store->List().size(), 2u);

  // One edit is enough to make the new connection worth storing. The same Save call that did
  // nothing a moment ago now has to write it.
  type(w.serverEntry, "vpn3.example.com");
  ASSERT_EQ(ed->SaveCurrentConnection(), std::nullopt) << w.errorLabel->text().toStdString();
  const auto saved = f.byName("New VPN Connection (3)");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->L2TP, (vpnconn::L2TPOptions{"psk", "mschapv2", true}));
  EXPECT_EQ(w.connSelect->currentText(), "New VPN Connection (3)");
}

TEST(ConnectionEditorActions, DuplicateCopiesSecretsButNotCertificates) {
  EditorFixture f;
  // Secrets of every kind are offered to the copy, whatever the type.
  auto office = guitest::sample("sstp", "Office");
  // The original needs a provisioning time that is not zero, or the zero time of the copy would
  // prove nothing.
  office.ProvisionedAt = base::Time{1735689600, 0, 0};
  office.CACert = vpnconn::CertRef{"CurrentUser\\Root", std::string(40, 'C'), "CN=CA", {}, true};
  office = f.put(office, {{"password", "pw"}, {"ovpn_client_cert", "CERT"}, {"ovpn_client_key", "KEY"}});
  auto ed = f.open();
  const auto& w = ed->W();
  w.btnDuplicate->click();
  const auto copy = f.byName("Office Copy");
  ASSERT_TRUE(copy);
  EXPECT_EQ(ed->CurrentID(), copy->ID);
  EXPECT_EQ(w.connSelect->currentText(), "Office Copy");
  EXPECT_TRUE(copy->ProvisionedAt.isZero());
  // The CA certificate is a reference held in the definition itself, so it goes along with the
  // copy.
  EXPECT_EQ(copy->CACert, office.CACert);
  EXPECT_EQ(f.secret(copy->ID, "password"), "pw");
  EXPECT_EQ(f.secret(copy->ID, "ovpn_client_key"), "KEY");
  // Of the two client items in the keyring, the key is copied and the certificate text is not.
  EXPECT_FALSE(f.secret(copy->ID, "ovpn_client_cert"));

  // A second copy of Office clashes with the first: no secret stays behind
  // for a definition that was never stored.
  choose(w.connSelect, "Office");
  const auto before = f.kv->entries().size();
  w.btnDuplicate->click();
  EXPECT_TRUE(w.errorLabel->text().startsWith(QString::fromUtf8("\u26a0 Failed to save duplicated connection: ")));
  EXPECT_EQ(f.kv->entries().size(), before);
  EXPECT_EQ(f.store->List().size(), 2u);
}

// An SSTP connection is copied as "Office Copy", with a space. For these two types the suffix is
// joined with a hyphen, "office-Copy", and the copy must be saved without an error.
TEST(ConnectionEditorActions, DuplicateOfATunnelKeepsAUsableTunnelName) {
  for (const char* typeName : {"openvpn", "wireguard"}) {
    SCOPED_TRACE(typeName);
    EditorFixture f;
    f.put(guitest::sample(typeName, "office"), {{"password", "pw"}});
    auto ed = f.open();
    ed->W().btnDuplicate->click();
    EXPECT_FALSE(shown(*ed, ed->W().errorLabel)) << ed->W().errorLabel->text().toStdString();
    const auto copy = f.byName("office-Copy");
    ASSERT_TRUE(copy);
    EXPECT_EQ(f.secret(copy->ID, "password"), "pw");
  }
}

TEST(ConnectionEditorActions, DeleteAsksAndLeavesANewConnectionWhenNoneIsLeft) {
  EditorFixture f;
  const auto c = f.put(guitest::sample("l2tp", "Office"), {{"password", "pw"}});
  auto ed = f.open();
  const auto& w = ed->W();
  // The fake dialog takes its answers from this list. The first answer is no, and the connection
  // must still be stored after it.
  f.dialogs->confirms = {false};
  w.btnDelete->click();
  EXPECT_EQ(f.dialogs->asked.back(), "Delete Connection: Are you sure you want to delete 'Office'?");
  EXPECT_TRUE(f.store->Get(c.ID));

  f.dialogs->confirms = {true};
  w.btnDelete->click();
  // The connection and its secrets go together: an entry left in the keyring would belong to an ID
  // that no longer exists in the store.
  EXPECT_TRUE(f.store->List().empty());
  EXPECT_TRUE(f.kv->entries().empty());
  EXPECT_EQ(f.prov->count("Remove"), 0);  // the OS entry stays
  // The form does not stay on the deleted connection. It holds a new one with another ID, which
  // the empty store does not contain yet.
  EXPECT_EQ(w.nameEntry->text(), "New VPN Connection");
  EXPECT_NE(ed->CurrentID(), c.ID);
}

TEST(ConnectionEditorActions, ImportFromTheOS) {
  // Name and type are both worked out from the label the OS gives. "OpenVPN: home" loses its
  // prefix and becomes "home" of type openvpn, "Work SSTP" keeps its name and is taken as sstp,
  // and "Branch", which gives no hint, becomes l2tp.
  struct Case {
    const char* label;
    const char* name;
    const char* type;
    const char* listed;
  };
  const Case cases[] = {
      {"Work SSTP", "Work SSTP", "sstp", "[Imported] Work SSTP"},
      {"Branch", "Branch", "l2tp", "[Imported] Branch"},
      {"OpenVPN: home", "home", "openvpn", "[Imported] home"},
      {"WireGuard: wg0", "wg0", "wireguard", "[Imported] wg0"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    EditorFixture f;
    f.profiles = {"Other", tc.label};
    auto ed = f.open();
    f.dialogs->profileChoice = tc.label;
    ed->W().btnImportOS->click();
    // The dialog gets the complete list in its original order, including the profile that is not
    // chosen.
    EXPECT_EQ(f.dialogs->offered, f.profiles);
    const auto c = f.byName(tc.name);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Type, tc.type);
    // An imported entry was not made by the program, so it starts unmanaged. That gives it the
    // "[Imported]" mark in the list and keeps Apply disabled.
    EXPECT_FALSE(c->Managed);
    EXPECT_EQ(ed->W().connSelect->currentText(), tc.listed);
    EXPECT_FALSE(ed->W().btnApply->isEnabled());
    EXPECT_TRUE(f.dialogs->infos.empty());
  }
  // The OS is asked on a task, not on the user-interface thread.
  EditorFixture f;
  // This fixture has no OS profiles. The message saying so may only come when the held task has
  // run, which shows that the click itself did not ask the OS.
  auto ed = f.open();
  f.holdTasks = true;
  ed->W().btnImportOS->click();
  EXPECT_TRUE(f.dialogs->infos.empty());
  f.runTasks();
  EXPECT_EQ(f.dialogs->infos,
            (std::vector<std::string>{"Import Existing: No existing OS VPN profiles found to import."}));
}

TEST(ConnectionEditorActions, CertificatesAreStagedAndImportedOnSave) {
  EditorFixture f;
  const auto c = f.put(guitest::sample("sstp", "Office"));
  std::ofstream(f.dir / "client.p12", std::ios::binary) << "PKCS12";
  std::ofstream(f.dir / "other.p12", std::ios::binary) << "OTHER";
  std::ofstream(f.dir / "ca.cer", std::ios::binary) << "CA";
  auto ed = f.open();
  const auto& w = ed->W();
  EXPECT_EQ(w.certStatus->text(), "None");

  // The fake dialog gives out one path for each pick, in this order: the two client files first,
  // then the CA file.
  f.dialogs->files = {(f.dir / "client.p12").string(), (f.dir / "other.p12").string(), (f.dir / "ca.cer").string()};
  // One answer for each of the two .p12 files. The empty one stands for a cancelled passphrase,
  // which must leave the first file staged.
  f.dialogs->passphrases = {std::string("secret"), std::nullopt};
  w.btnImportCert->click();
  EXPECT_EQ(w.certStatus->text(), "Selected file (will be imported on Save)");
  w.btnImportCert->click();  // passphrase cancelled: the first pick stays
  EXPECT_TRUE(ed->HasStagedCert());
  w.btnImportCA->click();
  EXPECT_EQ(w.caCertStatus->text(), "Selected file (will be imported on Save)");
  w.btnClearCA->click();
  EXPECT_EQ(w.caCertStatus->text(), "None");
  // Picking and clearing only change what the editor holds. The provisioner is first asked to
  // import something during Save.
  EXPECT_EQ(f.prov->count("Import"), 0);

  ASSERT_EQ(ed->SaveCurrentConnection(), std::nullopt) << w.errorLabel->text().toStdString();
  // Of the three picks only the first is left: the second was cancelled and the CA was cleared. So
  // there is exactly one import, and its subject ends up in the stored connection.
  EXPECT_EQ(f.prov->count("ImportCert"), 1);
  EXPECT_EQ(f.prov->count("ImportCACert"), 0);
  EXPECT_EQ(f.store->Get(c.ID)->Cert->Subject, "CN=client");
  EXPECT_EQ(w.certStatus->text(), "CN=client");
  EXPECT_FALSE(ed->HasStagedCert());

  // The file is read when it is picked, so a path that does not exist is reported at once and not
  // later, at Save.
  f.dialogs->files = {(f.dir / "missing.pem").string()};
  w.btnImportCert->click();
  EXPECT_TRUE(w.errorLabel->text().startsWith(QString::fromUtf8("\u26a0 Failed to read certificate file: ")));
}

TEST(ConnectionEditorActions, OSActionsRunOnTasksWithTheirDeadlines) {
  EditorFixture f;
  const auto c = f.put(guitest::sample("l2tp", "Office"), {{"password", "pw"}});
  auto ed = f.open();
  const auto& w = ed->W();

  // A form error stops Apply before any task starts.
  const int before = f.spawned;
  type(w.serverEntry, "");
  w.btnApply->click();
  EXPECT_EQ(f.spawned, before);
  EXPECT_TRUE(w.errorLabel->text().contains("server: "));

  type(w.serverEntry, "vpn.example.com");
  f.holdTasks = true;
  w.btnApply->click();
  EXPECT_EQ(w.statusLabel->text(), QString::fromUtf8("Applying to OS\u2026"));
  // Starting a new action clears the error of the refused one, so an old message does not stand
  // beside the new status.
  EXPECT_FALSE(shown(*ed, w.errorLabel));
  f.runTasks();
  ASSERT_TRUE(f.prov->count("Apply Office"));
  // Apply also writes the time of provisioning to the store, and Remove, further below, sets it
  // back to zero.
  EXPECT_FALSE(f.store->Get(c.ID)->ProvisionedAt.isZero());
  EXPECT_EQ(f.dialogs->infos.back(), "Provisioned: 'Office' provisioned on the operating system.");

  f.prov->connectError = base::Error("no answer from the server");
  w.btnTest->click();
  EXPECT_EQ(w.statusLabel->text(), QString::fromUtf8("Testing connection\u2026"));
  // The connection test is run on its own. Inspections set lastTimeout too, so emptying the whole
  // queue could overwrite the value checked next.
  auto test = std::move(f.tasks.front());
  f.tasks.pop_front();
  test();
  ASSERT_TRUE(f.prov->lastTimeout);
  // A connection attempt gets more than 24 seconds, while an inspection gets about five.
  EXPECT_GT(*f.prov->lastTimeout, std::chrono::seconds(24));
  f.runTasks();
  EXPECT_EQ(w.errorLabel->text(), QString::fromUtf8("\u26a0 Test connection failed: no answer from the server"));
  f.prov->connectError.reset();
  w.btnTest->click();
  f.runTasks();
  EXPECT_EQ(f.dialogs->infos.back(), "Test Succeeded: Successfully connected to 'Office'.");

  w.btnRemove->click();
  EXPECT_EQ(w.statusLabel->text(), QString::fromUtf8("Removing from OS\u2026"));
  f.runTasks();
  EXPECT_TRUE(f.store->Get(c.ID)->ProvisionedAt.isZero());
  // The time must be cleared in two places: in the store and in the copy that the form is editing.
  EXPECT_TRUE(ed->EditingConn().ProvisionedAt.isZero());
  EXPECT_EQ(f.dialogs->infos.back(), "Removed: 'Office' removed from OS.");

  f.prov->applyError = base::Error("RasSetEntryProperties failed");
  w.btnApply->click();
  f.runTasks();
  EXPECT_EQ(w.errorLabel->text(),
            QString::fromUtf8("\u26a0 Failed to provision connection: RasSetEntryProperties failed"));
}

TEST(ConnectionEditorActions, HelperInstallationAndLateResults) {
  EditorFixture f;
  f.put(guitest::sample("l2tp", "Office"));
  auto ed = f.open();
  f.installError = base::Error("pkexec was refused");
  ed->installHelper();
  EXPECT_EQ(ed->W().errorLabel->text(), QString::fromUtf8("\u26a0 Helper installation failed: pkexec was refused"));
  f.installError.reset();
  ed->installHelper();
  EXPECT_EQ(f.dialogs->infos.back(),
            "Helper Installation: Helper installation launched with administrator privileges.");
  // One installation failed and one was launched, yet only one delayed call exists: a failure does
  // not schedule another look at the OS entry.
  ASSERT_EQ(f.delayed.size(), 1u);
  const int inspections = f.prov->count("Inspect");
  // Running the delayed call by hand replaces the wait. It must lead to exactly one more
  // inspection.
  f.delayed[0]();
  EXPECT_EQ(f.prov->count("Inspect"), inspections + 1);

  // An editor closed while its task runs takes no result.
  f.holdTasks = true;
  ed->W().btnTest->click();
  ed->installHelper();
  // The editor is destroyed while its tasks are still queued. Running them afterwards, and then
  // the delayed calls, must not reach into the deleted object.
  ed.reset();
  f.runTasks();
  for (auto& d : f.delayed) d();
}

// Every control of the tab is reachable with the Tab key.
TEST(ConnectionEditorKeyboard, EveryControlIsReachableByTab) {
  for (const char* typeName : {"l2tp", "openvpn", "wireguard", "sstp"}) {
    SCOPED_TRACE(typeName);
    EditorFixture f;
    auto c = guitest::sample(typeName, "Office");
    // With a TLS mode set, the row for the TLS key is shown, so its controls are part of the walk
    // as well.
    if (c.OpenVPN) c.OpenVPN->TLSMode = "auth";
    f.put(c);
    auto ed = f.open();
    QWidget* root = ed->Content();
    root->resize(700, 900);
    // Keyboard focus needs a window that is shown and active, unlike the other tests here.
    // Activation can take a while to arrive, which is why the focus is waited for below.
    root->show();
    root->activateWindow();
    QApplication::setActiveWindow(root);
    ed->W().connSelect->setFocus();
    ASSERT_TRUE(guitest::processUntil([&] { return QApplication::focusWidget() == ed->W().connSelect; }));

    // The controls to reach are the line edits, combo boxes and buttons that are visible and
    // enabled. Hidden or disabled ones cannot take the focus and would fail the test without
    // reason.
    std::set<QWidget*> controls;
    for (QWidget* wdg : root->findChildren<QWidget*>()) {
      const bool control =
          qobject_cast<QLineEdit*>(wdg) || qobject_cast<QComboBox*>(wdg) || qobject_cast<QAbstractButton*>(wdg);
      if (control && wdg->isVisibleTo(root) && wdg->isEnabled()) controls.insert(wdg);
    }
    std::set<QWidget*> reached;
    // The walk has a fixed length, so it ends even if the focus gets stuck. With 20 controls it
    // makes 45 steps, which leaves room for focus stops that are not in the set.
    for (std::size_t i = 0; i < controls.size() * 2 + 5; ++i) {
      // The focus is recorded before the key is sent, so the starting point, the connection list,
      // counts as reached too.
      reached.insert(QApplication::focusWidget());
      QKeyEvent press(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
      QApplication::sendEvent(QApplication::focusWidget(), &press);
    }
    for (QWidget* wdg : controls) {
      EXPECT_TRUE(reached.count(wdg)) << wdg->metaObject()->className() << " "
                                      << (qobject_cast<QAbstractButton*>(wdg)
                                              ? qobject_cast<QAbstractButton*>(wdg)->text().toStdString()
                                              : std::string());
    }
    root->hide();
  }
}

}  // namespace

namespace {

// The running program's factory: the editor over the engine's parts, or a
// tab that says connections cannot be edited when there is no store.
TEST(ConnectionTabFactory, BuildsTheEditorOverTheEngine) {
  guitest::FakeEngine engine(config::Config{});
  // The factory is made once, while the engine is still empty, and is called again after the store
  // has been set. It must therefore look at the engine at each call and not keep what it found at
  // the start.
  auto factory = gui::NewConnectionTabFactory(engine);
  auto none = factory(nullptr, "", nullptr);
  ASSERT_NE(none->Content(), nullptr);
  EXPECT_EQ(none->Content()->findChildren<QLineEdit*>().size(), 0);
  // With nothing to edit, Save reports success, so the settings dialog is not held up by this tab.
  EXPECT_EQ(none->SaveCurrentConnection(), std::nullopt);

  EditorFixture f;
  const auto c = f.put(guitest::sample("l2tp", "Office"));
  engine.sharedStore = f.store;
  engine.sharedSecrets = f.sec;
  engine.provisioner = f.prov;
  std::vector<std::string> chosen;
  auto tab = factory(nullptr, c.ID, [&](const vpnconn::Connection& conn) { chosen.push_back(conn.ID); });
  // The factory returns the general tab type. The cast both proves that the real editor was built
  // and gives access to its widgets.
  auto* editor = dynamic_cast<gui::ConnectionEditor*>(tab.get());
  ASSERT_NE(editor, nullptr);
  EXPECT_EQ(editor->CurrentID(), c.ID);
  EXPECT_EQ(editor->ActiveID(), c.ID);
  editor->W().nameEntry->setText("Office-2");
  EXPECT_EQ(tab->SaveCurrentConnection(), std::nullopt);
  EXPECT_EQ(f.store->Get(c.ID)->Name, "Office-2");
}

}  // namespace
