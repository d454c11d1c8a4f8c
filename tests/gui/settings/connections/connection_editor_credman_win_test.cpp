// The connection editor over Windows Credential Manager itself (run under
// Wine): the secret states it shows are read from the credentials, and the
// secrets it saves become credentials, never text in the store file.
#include <gtest/gtest.h>
// windows.h first: the other Win32 headers depend on it.
// clang-format off
#include <windows.h>
#include <wincred.h>
// clang-format on

#include "base/win.h"
#include "editor_fixture.h"
#include "gui/qt_env.h"
#include "vpnconn/wg_key.h"

namespace {

using guitest::type;

const QString kStored = QString::fromUtf8("\u2713 Stored in OS Keyring");
const char* kWGKey = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";

bool credentialExists(const std::string& id, std::string_view kind) {
  const std::wstring target = base::win::wide("Telvix:connection/" + id + "/" + std::string(kind));
  PCREDENTIALW cred = nullptr;
  if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &cred)) return false;
  CredFree(cred);
  return true;
}

// The editor fixture's store and tasks, with the keyring store over
// Credential Manager; every credential a test made is deleted again.
struct CredentialManagerEditor : ::testing::Test {
  testsupport::TempDir dir;
  std::shared_ptr<secret::Store> sec = std::make_shared<secret::KeyringStore>(secret::osKeyring());
  std::shared_ptr<connstore::Store> store = connstore::OpenStore((dir / "connections.json").string(), sec).value();
  std::vector<std::string> ids;

  ~CredentialManagerEditor() override {
    for (const auto& id : ids) {
      for (auto kind : {vpnconn::SecretPassword, vpnconn::SecretPSK, vpnconn::SecretWGPrivate, vpnconn::SecretWGPSK,
                        vpnconn::SecretTLSKey})
        (void)sec->Delete({id, std::string(kind)});
    }
  }

  vpnconn::Connection put(vpnconn::Connection c, const vpnconn::Secrets& secrets = {}) {
    c.ID = vpnconn::NewID().value();
    ids.push_back(c.ID);
    EXPECT_TRUE(store->Put(c));
    for (const auto& [k, v] : secrets) EXPECT_TRUE(sec->Set({c.ID, k}, v));
    return c;
  }

  std::unique_ptr<gui::ConnectionEditor> open(const std::string& activeID) {
    gui::ConnectionEditor::Deps d;
    d.store = store;
    d.secrets = sec;
    d.prov = std::make_shared<guitest::FakeProvisioner>();
    d.activeID = activeID;
    d.dialogs = std::make_unique<guitest::FakeDialogs>();
    d.spawn = [](std::function<void()> fn) { fn(); };
    d.post = [](std::function<void()> fn) { fn(); };
    d.delay = [](int, std::function<void()>) {};
    d.listProfiles = [] { return std::vector<std::string>{}; };
    d.installHelper = []() -> base::Result<void> { return base::ok(); };
    return std::make_unique<gui::ConnectionEditor>(std::move(d));
  }
};

TEST_F(CredentialManagerEditor, ShowsTheStatesOfTheStoredCredentials) {
  auto wg = guitest::sample("wireguard", "Home");
  wg = put(wg, {{"password", "hunter2"}, {"wg_private", kWGKey}});
  ASSERT_TRUE(credentialExists(wg.ID, "password"));
  auto ed = open(wg.ID);
  const auto& w = ed->W();
  EXPECT_EQ(w.passStatus->text(), kStored);
  EXPECT_EQ(w.wgPrivKeyStatus->text(), kStored);
  EXPECT_EQ(w.wgPSKStatus->text(), "Not set");
  // The public key is worked out from the private key read back.
  EXPECT_EQ(w.wgPubKeyLabel->text().toStdString(), vpnconn::WireGuardPublicKey(kWGKey).value());
  EXPECT_TRUE(w.passEntry->text().isEmpty());
  EXPECT_TRUE(w.wgPrivKeyEntry->text().isEmpty());
}

TEST_F(CredentialManagerEditor, SavesATypedPasswordAsACredential) {
  const auto c = put(guitest::sample("l2tp", "Office"), {{"psk", "shared-key"}});
  auto ed = open(c.ID);
  const auto& w = ed->W();
  EXPECT_EQ(w.passStatus->text(), "Not set");
  EXPECT_EQ(w.l2tpPSKStatus->text(), kStored);
  type(w.passEntry, "typed-password");
  ASSERT_EQ(ed->SaveCurrentConnection(), std::nullopt) << w.errorLabel->text().toStdString();
  EXPECT_TRUE(credentialExists(c.ID, "password"));
  EXPECT_EQ(sec->Get({c.ID, "password"}).value(), "typed-password");
  EXPECT_EQ(w.passStatus->text(), kStored);
  std::ifstream in(dir / "connections.json", std::ios::binary);
  std::ostringstream file;
  file << in.rdbuf();
  EXPECT_EQ(file.str().find("typed-password"), std::string::npos);
}

}  // namespace
