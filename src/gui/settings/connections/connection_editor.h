#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QObject>
#include <QPointer>
#include <QPushButton>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "connstore/store.h"
#include "connsvc/connsvc.h"
#include "gui/settings/connection_tab.h"
#include "gui/settings/connections/editor_dialogs.h"
#include "gui/ui_thread.h"
#include "logging/logger.h"
#include "provision/provisioner.h"
#include "secret/secret.h"
#include "vpnconn/connection.h"
#include "vpnconn/tunnel_helper.h"

namespace gui {

// The "Connections" tab: the list of stored connections, a form for the one
// shown, its state on the OS, and the actions on it. Secrets are never shown:
// their entries start empty and a label says whether the keyring holds one;
// a value typed replaces the stored one on save, an empty entry keeps it.
//
// Every widget is touched on the user-interface thread only. OS work runs on
// a task of its own with a copy of what it needs and hands its result back
// through `post`; a result arriving after the editor is gone is dropped.
class ConnectionEditor final : public QObject, public ConnectionTab {
  Q_OBJECT

 public:
  struct Deps {
    QWidget* parent = nullptr;  // owns the editor's dialogs
    std::shared_ptr<connstore::Store> store;
    std::shared_ptr<secret::Store> secrets;  // may be null
    std::shared_ptr<provision::Provisioner> prov;
    logging::Logger log;
    std::shared_ptr<vpnconn::TunnelHelper> helperClient;  // handed on, not called here
    std::string activeID;
    std::function<void(const vpnconn::Connection&)> onActiveChange;  // may be empty

    // Defaults: Qt dialogs over `parent`, a detached thread, callOnMain,
    // a QTimer, the OS's profile list, the elevated helper installation for
    // the current user.
    std::unique_ptr<EditorDialogs> dialogs;
    std::function<void(std::function<void()>)> spawn;
    Poster post;
    std::function<void(int ms, std::function<void()>)> delay;
    std::function<std::vector<std::string>()> listProfiles;
    std::function<base::Result<void>()> installHelper;
  };

  // Builds the widgets, lists the stored connections and shows one (with an
  // empty store, a new connection is created and shown).
  explicit ConnectionEditor(Deps deps);
  ~ConnectionEditor() override;

  QWidget* Content() override;
  std::optional<base::Error> SaveCurrentConnection() override;

  // The buttons' actions.
  void newConnection();
  void duplicateConnection();
  void deleteConnection();
  void importExistingOS();
  void importConfigFile();
  void pickClientCert();
  void pickCACert();
  void applyToSystem();
  void testConnection();
  void removeFromSystem();
  void installHelper();
  void makeActive();

  void reloadList();
  void loadConnection(const vpnconn::Connection& c);
  base::Result<connsvc::SaveRequest> readFormToSaveRequest(bool apply);
  void showError(const std::string& text);
  void clearError();

  // State, for the settings dialog and tests.
  const std::string& CurrentID() const { return currentID_; }
  const std::string& ActiveID() const { return activeConnID_; }
  const vpnconn::Connection& EditingConn() const { return editingConn_; }
  const vpnconn::Secrets& StagedSecrets() const { return stagedSecrets_; }
  bool HasStagedCert() const { return stagedCert_ != nullptr; }
  bool HasStagedCACert() const { return stagedCACert_ != nullptr; }
  const vpnconn::ProvisionState& ProvisionStatus() const { return provisionStatus_; }

  // The controls, by the names the form is described with.
  struct Widgets {
    QComboBox* connSelect = nullptr;
    QLabel* activeConnLabel = nullptr;
    QPushButton *btnMakeActive = nullptr, *btnNew = nullptr, *btnDuplicate = nullptr, *btnImportOS = nullptr,
                *btnImportFile = nullptr, *btnDelete = nullptr;
    QLineEdit* nameEntry = nullptr;
    QCheckBox* managedCheck = nullptr;
    QComboBox* typeSelect = nullptr;
    QLineEdit *serverEntry = nullptr, *portEntry = nullptr, *userEntry = nullptr, *passEntry = nullptr;
    QLabel* passStatus = nullptr;
    QLabel* certStatus = nullptr;
    QPushButton *btnImportCert = nullptr, *btnClearCert = nullptr;
    QLabel* caCertStatus = nullptr;
    QPushButton *btnImportCA = nullptr, *btnClearCA = nullptr;
    QComboBox* l2tpMachineAuthSelect = nullptr;
    QLineEdit* l2tpPSKEntry = nullptr;
    QLabel* l2tpPSKStatus = nullptr;
    QComboBox* l2tpUserAuthSelect = nullptr;
    QLabel* l2tpPAPWarning = nullptr;
    QCheckBox* l2tpEncryptCheck = nullptr;
    QWidget* l2tpBox = nullptr;
    QComboBox* sstpUserAuthSelect = nullptr;
    QWidget* sstpBox = nullptr;
    QComboBox* ovpnProtoSelect = nullptr;
    QCheckBox* ovpnNeedsUserPass = nullptr;
    QComboBox* ovpnTLSModeSelect = nullptr;
    QLineEdit* ovpnTLSKeyEntry = nullptr;
    QLabel* ovpnTLSKeyStatus = nullptr;
    QLineEdit* ovpnCiphersEntry = nullptr;
    QWidget* ovpnBox = nullptr;
    QLineEdit* wgPrivKeyEntry = nullptr;
    QPushButton* btnGenerateKey = nullptr;
    QLabel* wgPrivKeyStatus = nullptr;
    QLabel* wgPubKeyLabel = nullptr;
    QLineEdit *wgAddressesEntry = nullptr, *wgDNSEntry = nullptr, *wgPeerPubKeyEntry = nullptr,
              *wgEndpointEntry = nullptr, *wgAllowedIPsEntry = nullptr, *wgPSKEntry = nullptr;
    QLabel* wgPSKStatus = nullptr;
    QLineEdit *wgKeepaliveEntry = nullptr, *wgMTUEntry = nullptr;
    QWidget* wgBox = nullptr;
    QWidget* advancedContainer = nullptr;
    QLabel* statusLabel = nullptr;
    QLabel* errorLabel = nullptr;
    QLabel* busyLabel = nullptr;
    QPushButton *btnApply = nullptr, *btnTest = nullptr, *btnRemove = nullptr, *btnInstallHelper = nullptr;
  };
  const Widgets& W() const { return w_; }

 private:
  void buildWidgets();
  QWidget* buildTabContent();
  QWidget* buildL2TPBox();
  QWidget* buildSSTPBox();
  QWidget* buildOVPNBox();
  QWidget* buildWGBox();
  void connectHandlers();

  void setTypeSelection(const std::string& type);
  void onTypeChosen(const QString& display);
  void onConnectionChosen(const QString& label);
  void onL2TPUserAuthChosen();
  void generateKeypair();
  void clearCert();
  void clearCACert();
  void showAdvancedForType(const std::string& type);
  void updateFieldVisibility();
  void updateL2TPFields();
  void updateOVPNFields();
  void updateCertLabels();
  void updateSecretStatusLabels(const std::string& id);
  void updateActiveLabel();
  void refreshInspectStatus(const vpnconn::Connection& c);
  // After a successful save or apply: the saved connection becomes the
  // shown one and the list is rebuilt around it.
  void adoptSaved(const vpnconn::Connection& saved);
  void importChosenProfile(const std::vector<std::string>& labels);
  // The list shows no stored entry for a connection that lives only in the
  // form.
  void showUnsaved(const std::string& name);
  // Every entry text, choice and tick of the form, in a fixed order.
  QStringList formSnapshot() const;

  // While a duplicate or delete writes the keyring and the store on its
  // task: the list and its actions take no clicks, and a line says why.
  void setKeyringBusy(bool busy);
  // Runs `work` on a task and `done` on the user-interface thread, unless
  // the editor is gone by then.
  void background(std::function<std::function<void()>()> work);
  // Runs `fn` on the user-interface thread after `ms`, unless the editor is
  // gone by then.
  void later(int ms, std::function<void()> fn);

  Deps d_;
  std::shared_ptr<connsvc::ConnectionService> svc_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);

  std::string activeConnID_;
  std::string currentID_;
  vpnconn::Connection editingConn_;
  vpnconn::Secrets stagedSecrets_;
  std::shared_ptr<connsvc::CertUpload> stagedCert_, stagedCACert_;
  vpnconn::ProvisionState provisionStatus_;
  // Counts the keyring reads behind the secret labels; only the latest one
  // shows.
  int secretReads_ = 0;

  Widgets w_;
  QPointer<QWidget> content_;
  // Form rows that are hidden together with their labels.
  QFormLayout *l2tpForm_ = nullptr, *ovpnForm_ = nullptr;
  QWidget *l2tpPSKRow_ = nullptr, *ovpnTLSKeyRow_ = nullptr;
  // The form as a fresh, never-touched new connection left it.
  std::optional<QStringList> pristine_;
};

// The list label of a connection: its name, or "[Imported] " and its name
// when the OS owns it.
std::string connectionListLabel(const vpnconn::Connection& c);

}  // namespace gui
