// The editor's widgets, the rules that show and hide them, loading a
// connection into the form and reading the form back.
#include "gui/settings/connections/connection_editor.h"

#include <QFont>
#include <QFrame>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>
#include <array>
#include <chrono>
#include <thread>

#include "base/encoding.h"
#include "base/text.h"
#include "base/time.h"
#include "gui/plain_text.h"
#include "helper/install.h"
#include "monitor/discovery.h"
#include "vpnconn/errors.h"
#include "vpnconn/wg_key.h"

namespace gui {
namespace {

// The port entry's text for a port. A connection without a type has no
// default port: its entry stays empty (no port), since a typed 0 is refused
// and the connection could otherwise never be saved unchanged.
QString portText(std::uint16_t port) {
  // Port 0 stands for "no port" and gives an empty entry, while 443 gives "443".
  return port == 0 ? QString() : QString::number(port);
}

// Takes pointer and length, so the view needs no terminating zero; the bytes are read as UTF-8,
// which s() writes back.
QString q(std::string_view s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}
std::string s(const QString& t) {
  return t.toStdString();
}

// The type select's options: display text, type value.
constexpr std::array<std::pair<const char*, std::string_view>, 4> kTypes{{
    {"L2TP/IPsec", vpnconn::TypeL2TP},
    {"SSTP", vpnconn::TypeSSTP},
    {"OpenVPN", vpnconn::TypeOpenVPN},
    {"WireGuard", vpnconn::TypeWireGuard},
}};

// The match is exact and case-sensitive. A text outside the table gives an empty type, the same
// value a connection without a type has.
std::string typeForDisplay(const QString& display) {
  for (const auto& [text, type] : kTypes) {
    if (display == text) return std::string(type);
  }
  return {};
}

// Returns nullptr for a type the select does not offer, so a caller must check before using it. A
// found text is a string literal and outlives any caller.
const char* displayForType(std::string_view type) {
  for (const auto& [text, t] : kTypes) {
    if (type == t) return text;
  }
  return nullptr;
}

// Used both as the placeholder and as real text: loadConnection writes it into the entry when a
// connection has no allowed IPs, so it is then read back and saved like typed input.
constexpr const char* kAllowedDefault = "0.0.0.0/0, ::/0";
constexpr const char* kStoredText = "\u2713 Stored in OS Keyring";
constexpr const char* kExampleHost = "vpn.example.com";

// A control text shown as written: "&" would otherwise mark a shortcut.
QString plain(const char* text) {
  // "Requires username & password" becomes "Requires username && password", which Qt draws with a
  // single "&".
  return QString::fromUtf8(text).replace('&', "&&");
}

QFrame* separator() {
  auto* f = new QFrame;
  f->setFrameShape(QFrame::HLine);
  f->setFrameShadow(QFrame::Sunken);
  return f;
}

QLabel* boldLabel(const char* text) {
  auto* l = new QLabel(text);
  QFont f = l->font();
  f.setBold(true);
  l->setFont(f);
  return l;
}

// Password mode only masks the display. text() still returns the real characters, which is how the
// form reads secrets back.
QLineEdit* entry(const QString& placeholder, bool password = false) {
  auto* e = new QLineEdit;
  e->setPlaceholderText(placeholder);
  if (password) e->setEchoMode(QLineEdit::Password);
  return e;
}

// The first option becomes the current one, so the order sets the initial choice. loadConnection
// and readFormToSaveRequest compare these texts literally, so a changed option text has to be
// changed there as well.
QComboBox* select(std::initializer_list<const char*> options) {
  auto* c = new QComboBox;
  for (const char* o : options) c->addItem(o);
  return c;
}

// An entry with its status label below it, as one form field.
QWidget* stacked(std::initializer_list<QWidget*> parts) {
  // Adding a part to the layout makes this widget its parent, so the group is shown, hidden and
  // deleted as a whole.
  auto* w = new QWidget;
  auto* l = new QVBoxLayout(w);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(2);
  for (QWidget* p : parts) l->addWidget(p);
  return w;
}

// The trailing stretch takes up the spare width and keeps the parts together at the left.
QWidget* row(std::initializer_list<QWidget*> parts, bool stretch = true) {
  auto* w = new QWidget;
  auto* l = new QHBoxLayout(w);
  l->setContentsMargins(0, 0, 0, 0);
  for (QWidget* p : parts) l->addWidget(p);
  if (stretch) l->addStretch(1);
  return w;
}

// Needs the exact option text: findText gives -1 for an unknown one, which leaves the select with
// no choice. Setting the index does not emit `activated`, so a caller has to run the matching
// handler itself.
void selectText(QComboBox* c, const char* text) {
  c->setCurrentIndex(c->findText(text));
}

std::string joined(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& item : list) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

// A file picked but not saved yet wins over the stored reference, because it is what the next save
// will send. Without a subject the thumbprint identifies the certificate.
std::string certLabel(const std::shared_ptr<connsvc::CertUpload>& staged, const std::optional<vpnconn::CertRef>& ref) {
  if (staged) return "Selected file (will be imported on Save)";
  if (!ref) return "None";
  std::string text = ref->Subject.empty() ? ref->Thumbprint : ref->Subject;
  // The first ten characters of an RFC 3339 time are its date, so the time of day is cut off. A
  // zero expiry means none is known and adds nothing.
  if (!ref->NotAfter.isZero()) text += " (expires " + base::formatRFC3339(ref->NotAfter).substr(0, 10) + ")";
  return text;
}

// The state decides before the error does: a known state gets its own text and an unknown one is
// shown raw. The error appears only when the state is empty, and with neither the label stays
// blank.
std::string inspectText(const vpnconn::Inspection& in, const std::optional<base::Error>& err) {
  const auto& st = in.State;
  if (st == vpnconn::ProvisionStateMissing) return "Missing on OS (not created yet)";
  if (st == vpnconn::ProvisionStateProvisioned) return "\u2713 Provisioned on OS";
  if (st == vpnconn::ProvisionStateUnsupported) return "Unsupported on this OS: " + in.Detail;
  if (st == vpnconn::ProvisionStateNeedsHelper) return "Needs helper: " + in.Detail;
  if (st == vpnconn::ProvisionStateNeedsUpdate) return "\u26a0 Needs update (OS settings differ)";
  if (st == vpnconn::ProvisionStateManagedByOS) return "Managed by OS: " + in.Detail;
  if (st == vpnconn::ProvisionStateNeedsRuntime) return "Needs runtime: " + in.Detail;
  if (!st.empty()) return st;
  if (err) return "Inspect error: " + err->message();
  return {};
}

}  // namespace

// onConnectionChosen finds a connection by comparing this label with the chosen text, so the
// entries of the list must be built with this same function.
std::string connectionListLabel(const vpnconn::Connection& c) {
  return c.Managed ? c.Name : "[Imported] " + c.Name;
}

// Fills in each dependency the caller left out before anything uses it. The order matters: the
// service needs the stores, the handlers need the widgets, and the list can be loaded only once
// both exist.
ConnectionEditor::ConnectionEditor(Deps deps) : d_(std::move(deps)) {
  if (!d_.dialogs) d_.dialogs = NewQtEditorDialogs(d_.parent);
  // The thread is detached and nobody waits for it, so it may outlive the editor. background()
  // therefore checks that the editor still exists before it delivers a result.
  if (!d_.spawn) d_.spawn = [](std::function<void()> fn) { std::thread(std::move(fn)).detach(); };
  if (!d_.post) d_.post = callOnMain;
  if (!d_.delay) {
    // With the editor as the timer's context object, Qt drops the call if the editor is destroyed
    // first.
    d_.delay = [this](int ms, std::function<void()> fn) { QTimer::singleShot(ms, this, std::move(fn)); };
  }
  if (!d_.listProfiles) d_.listProfiles = [] { return monitor::ListProfiles(); };
  if (!d_.installHelper) d_.installHelper = [] { return helper::LaunchElevatedInstall(""); };
  svc_ = std::make_shared<connsvc::ConnectionService>(d_.store, d_.secrets, d_.prov);
  // Set before the list is loaded, since updateActiveLabel compares the shown connection with this
  // ID.
  activeConnID_ = d_.activeID;
  buildWidgets();
  reloadList();
}

ConnectionEditor::~ConnectionEditor() {
  // The settings dialog takes the content over once it has placed it; a
  // content never placed is still ours.
  if (content_ && content_->parent() == nullptr) delete content_.data();
}

// The editor keeps ownership until the caller gives the widget a parent; from then on the parent
// deletes it.
QWidget* ConnectionEditor::Content() {
  return content_.data();
}

// Handlers are connected last because they need every widget to exist. Initial values set while
// building, such as the checked encryption box, therefore trigger no handler.
void ConnectionEditor::buildWidgets() {
  content_ = buildTabContent();
  connectHandlers();
}

// Widgets are created without a parent and get one when their layout is attached, so the returned
// root owns the whole tree and the pointers in w_ are only references into it.
QWidget* ConnectionEditor::buildTabContent() {
  auto* root = new QWidget;
  auto* outer = new QVBoxLayout(root);

  // Fixed top area: the list, the active connection and the list actions.
  w_.connSelect = new QComboBox;
  // Sizes the select by a minimum length instead of its longest entry, so a long connection name
  // does not widen the dialog.
  w_.connSelect->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  w_.activeConnLabel = plainLabel({}, nullptr);
  w_.btnMakeActive = new QPushButton("Set Active");
  auto* top = new QHBoxLayout;
  top->addWidget(boldLabel("Connection:"));
  top->addWidget(w_.connSelect, 1);
  top->addWidget(w_.activeConnLabel);
  top->addWidget(w_.btnMakeActive);
  outer->addLayout(top);
  w_.btnNew = new QPushButton("New");
  w_.btnDuplicate = new QPushButton("Duplicate");
  w_.btnImportOS = new QPushButton("Import OS\u2026");
  w_.btnImportFile = new QPushButton("Import File\u2026");
  w_.btnDelete = new QPushButton("Delete");
  outer->addWidget(row({w_.btnNew, w_.btnDuplicate, w_.btnImportOS, w_.btnImportFile, w_.btnDelete}));
  // Hidden until setKeyringBusy shows it, together with disabling the list controls above.
  w_.busyLabel = plainLabel("Writing to the system keyring\u2026", nullptr);
  w_.busyLabel->hide();
  outer->addWidget(w_.busyLabel);
  outer->addWidget(separator());

  // The scrolling form.
  auto* inner = new QWidget;
  auto* v = new QVBoxLayout(inner);
  w_.errorLabel = plainLabel({}, nullptr);
  w_.errorLabel->setWordWrap(true);
  w_.errorLabel->setStyleSheet("color: #c62828;");
  // Lets the user select and copy the error text.
  w_.errorLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
  w_.errorLabel->hide();
  v->addWidget(w_.errorLabel);

  auto* form = new QFormLayout;
  w_.nameEntry = entry("Connection Name (e.g. Office VPN)");
  w_.managedCheck = new QCheckBox(plain("Managed by Telvix (provisions & configures OS VPN)"));
  // Takes its texts from kTypes so that typeForDisplay can map each one back. The entries are
  // listed by index, so a type added to the table must be added here too.
  w_.typeSelect = select({kTypes[0].first, kTypes[1].first, kTypes[2].first, kTypes[3].first});
  w_.serverEntry = entry(QString("Hostname or IP address (e.g. %1)").arg(kExampleHost));
  w_.portEntry = entry("Port (optional; empty for the type's default)");
  w_.userEntry = entry("Username");
  w_.passEntry = entry("Password (never pre-filled)", true);
  // The password entry starts out empty even when a password is stored, so this label is what
  // tells the user whether there is one.
  w_.passStatus = new QLabel;
  w_.btnImportCert = new QPushButton("Pick Certificate\u2026");
  w_.btnClearCert = new QPushButton("Clear");
  w_.certStatus = new QLabel("None");
  w_.btnImportCA = new QPushButton("Pick CA Certificate\u2026");
  w_.btnClearCA = new QPushButton("Clear");
  w_.caCertStatus = new QLabel("None");
  form->addRow("Name", w_.nameEntry);
  form->addRow("Management", w_.managedCheck);
  form->addRow("Type", w_.typeSelect);
  form->addRow("Server", w_.serverEntry);
  form->addRow("Port", w_.portEntry);
  form->addRow("Username", w_.userEntry);
  form->addRow("Password", stacked({w_.passEntry, w_.passStatus}));
  form->addRow("Client Certificate", stacked({row({w_.btnImportCert, w_.btnClearCert}), w_.certStatus}));
  form->addRow("CA Certificate", stacked({row({w_.btnImportCA, w_.btnClearCA}), w_.caCertStatus}));
  v->addLayout(form);

  v->addWidget(separator());
  v->addWidget(boldLabel("Advanced Settings"));
  w_.advancedContainer = new QWidget;
  auto* adv = new QVBoxLayout(w_.advancedContainer);
  adv->setContentsMargins(0, 0, 0, 0);
  w_.l2tpBox = buildL2TPBox();
  w_.sstpBox = buildSSTPBox();
  w_.ovpnBox = buildOVPNBox();
  w_.wgBox = buildWGBox();
  // The boxes for all types exist at the same time and start hidden; showAdvancedForType shows the
  // one that fits. Switching the type thus keeps what was entered in the other boxes.
  for (QWidget* box : {w_.l2tpBox, w_.sstpBox, w_.ovpnBox, w_.wgBox}) {
    adv->addWidget(box);
    box->hide();
  }
  v->addWidget(w_.advancedContainer);

  v->addWidget(separator());
  w_.statusLabel = plainLabel("Status: unknown", nullptr);
  w_.statusLabel->setWordWrap(true);
  auto* statusRow = new QHBoxLayout;
  statusRow->addWidget(new QLabel("OS Status:"));
  statusRow->addWidget(w_.statusLabel, 1);
  v->addLayout(statusRow);
  w_.btnApply = new QPushButton("Apply to System");
  w_.btnTest = new QPushButton("Test Connection");
  w_.btnRemove = new QPushButton("Remove from System");
  w_.btnInstallHelper = new QPushButton("Install Helper\u2026");
  w_.btnInstallHelper->hide();
  v->addWidget(row({w_.btnApply, w_.btnTest, w_.btnRemove, w_.btnInstallHelper}));
  v->addStretch(1);

  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  // The form follows the width of the scroll area, so it only scrolls vertically.
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setWidget(inner);
  outer->addWidget(scroll, 1);
  return root;
}

// The form layout and the key row are kept as members because updateL2TPFields later hides that
// row through them.
QWidget* ConnectionEditor::buildL2TPBox() {
  auto* box = new QWidget;
  auto* v = new QVBoxLayout(box);
  v->setContentsMargins(0, 0, 0, 0);
  l2tpForm_ = new QFormLayout;
  w_.l2tpMachineAuthSelect = select({"Pre-shared key", "Certificate"});
  w_.l2tpPSKEntry = entry("Pre-shared key", true);
  w_.l2tpPSKStatus = new QLabel;
  w_.l2tpUserAuthSelect = select({"MS-CHAPv2", "CHAP", "PAP"});
  // The entry and its status label form one field, and this wrapper is the handle setRowVisible
  // needs to find the row.
  l2tpPSKRow_ = stacked({w_.l2tpPSKEntry, w_.l2tpPSKStatus});
  l2tpForm_->addRow("Machine auth", w_.l2tpMachineAuthSelect);
  l2tpForm_->addRow("Pre-shared key", l2tpPSKRow_);
  l2tpForm_->addRow("User auth", w_.l2tpUserAuthSelect);
  v->addLayout(l2tpForm_);
  w_.l2tpPAPWarning = new QLabel("\u26a0 PAP sends passwords over the network in plaintext!");
  w_.l2tpPAPWarning->setStyleSheet("color: #c62828;");
  w_.l2tpPAPWarning->hide();
  w_.l2tpEncryptCheck = new QCheckBox("Require data encryption");
  // Encryption is required by default; loadConnection sets the same value for a connection without
  // L2TP settings.
  w_.l2tpEncryptCheck->setChecked(true);
  v->addWidget(w_.l2tpPAPWarning);
  v->addWidget(w_.l2tpEncryptCheck);
  return box;
}

QWidget* ConnectionEditor::buildSSTPBox() {
  auto* box = new QWidget;
  auto* form = new QFormLayout(box);
  form->setContentsMargins(0, 0, 0, 0);
  w_.sstpUserAuthSelect = select({"MS-CHAPv2", "Certificate (EAP-TLS)"});
  form->addRow("User auth", w_.sstpUserAuthSelect);
  return box;
}

// Like the L2TP box, keeps its form layout and the TLS key row as members so that updateOVPNFields
// can hide the row with its label.
QWidget* ConnectionEditor::buildOVPNBox() {
  auto* box = new QWidget;
  ovpnForm_ = new QFormLayout(box);
  ovpnForm_->setContentsMargins(0, 0, 0, 0);
  w_.ovpnProtoSelect = select({"UDP", "TCP"});
  w_.ovpnNeedsUserPass = new QCheckBox(plain("Requires username & password"));
  w_.ovpnTLSModeSelect = select({"None", "TLS-Auth", "TLS-Crypt"});
  w_.ovpnTLSKeyEntry = entry("TLS key (inline or secret)", true);
  w_.ovpnTLSKeyStatus = new QLabel;
  w_.ovpnCiphersEntry = entry("e.g. AES-256-GCM, AES-128-GCM, CHACHA20-POLY1305");
  ovpnTLSKeyRow_ = stacked({w_.ovpnTLSKeyEntry, w_.ovpnTLSKeyStatus});
  ovpnForm_->addRow("Protocol", w_.ovpnProtoSelect);
  ovpnForm_->addRow("Authentication", w_.ovpnNeedsUserPass);
  ovpnForm_->addRow("TLS Mode", w_.ovpnTLSModeSelect);
  ovpnForm_->addRow("TLS Key", ovpnTLSKeyRow_);
  ovpnForm_->addRow("Data Ciphers", w_.ovpnCiphersEntry);
  return box;
}

QWidget* ConnectionEditor::buildWGBox() {
  auto* box = new QWidget;
  auto* form = new QFormLayout(box);
  form->setContentsMargins(0, 0, 0, 0);
  w_.wgPrivKeyEntry = entry("32-byte base64 private key", true);
  w_.btnGenerateKey = new QPushButton("Generate Keypair");
  w_.wgPrivKeyStatus = new QLabel;
  w_.wgPubKeyLabel = new QLabel;
  w_.wgPubKeyLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // Built by hand instead of with row(), because here the entry itself has to stretch and the
  // button keeps its size.
  auto* keyRow = new QWidget;
  auto* kr = new QHBoxLayout(keyRow);
  kr->setContentsMargins(0, 0, 0, 0);
  kr->addWidget(w_.wgPrivKeyEntry, 1);
  kr->addWidget(w_.btnGenerateKey);
  // One form field of three lines: the key entry with its button, the keyring status, and the
  // public key that belongs to the private one.
  form->addRow("Private Key",
               stacked({keyRow, w_.wgPrivKeyStatus, row({new QLabel("Public Key:"), w_.wgPubKeyLabel})}));
  w_.wgAddressesEntry = entry("10.0.0.2/32, fd00::2/128");
  w_.wgDNSEntry = entry("1.1.1.1, 8.8.8.8");
  w_.wgPeerPubKeyEntry = entry("Peer public key (base64)");
  w_.wgEndpointEntry = entry(QString("%1:51820").arg(kExampleHost));
  w_.wgAllowedIPsEntry = entry(kAllowedDefault);
  w_.wgPSKEntry = entry("Pre-shared key (optional)", true);
  w_.wgPSKStatus = new QLabel;
  w_.wgKeepaliveEntry = entry("Persistent keepalive in seconds (optional, e.g. 25)");
  w_.wgMTUEntry = entry("MTU (optional, e.g. 1420)");
  form->addRow("Interface IP(s)", w_.wgAddressesEntry);
  form->addRow("DNS Servers", w_.wgDNSEntry);
  form->addRow("Peer Public Key", w_.wgPeerPubKeyEntry);
  form->addRow("Peer Endpoint", w_.wgEndpointEntry);
  form->addRow("Allowed IPs", w_.wgAllowedIPsEntry);
  form->addRow("Pre-shared Key", stacked({w_.wgPSKEntry, w_.wgPSKStatus}));
  form->addRow("Keepalive (sec)", w_.wgKeepaliveEntry);
  form->addRow("MTU", w_.wgMTUEntry);
  return box;
}

// Selects are bound to `activated`, the user's choice; a programmatic choice
// runs the same handler explicitly, so both take the same path. Check boxes
// are bound to `toggled`, which fires only on a change of state.
void ConnectionEditor::connectHandlers() {
  connect(w_.connSelect, &QComboBox::activated, this,
          [this](int i) { onConnectionChosen(w_.connSelect->itemText(i)); });
  connect(w_.btnMakeActive, &QPushButton::clicked, this, [this] { makeActive(); });
  connect(w_.btnNew, &QPushButton::clicked, this, [this] { newConnection(); });
  connect(w_.btnDuplicate, &QPushButton::clicked, this, [this] { duplicateConnection(); });
  connect(w_.btnImportOS, &QPushButton::clicked, this, [this] { importExistingOS(); });
  connect(w_.btnImportFile, &QPushButton::clicked, this, [this] { importConfigFile(); });
  connect(w_.btnDelete, &QPushButton::clicked, this, [this] { deleteConnection(); });
  // Also fires when loadConnection changes the box. That is harmless because editingConn_ already
  // holds the new connection by then, so the same value is written again.
  connect(w_.managedCheck, &QCheckBox::toggled, this, [this](bool on) {
    editingConn_.Managed = on;
    updateFieldVisibility();
  });
  connect(w_.typeSelect, &QComboBox::activated, this, [this](int i) { onTypeChosen(w_.typeSelect->itemText(i)); });
  connect(w_.btnImportCert, &QPushButton::clicked, this, [this] { pickClientCert(); });
  connect(w_.btnClearCert, &QPushButton::clicked, this, [this] { clearCert(); });
  connect(w_.btnImportCA, &QPushButton::clicked, this, [this] { pickCACert(); });
  connect(w_.btnClearCA, &QPushButton::clicked, this, [this] { clearCACert(); });
  connect(w_.l2tpMachineAuthSelect, &QComboBox::activated, this, [this] { updateL2TPFields(); });
  connect(w_.l2tpUserAuthSelect, &QComboBox::activated, this, [this] { onL2TPUserAuthChosen(); });
  connect(w_.ovpnTLSModeSelect, &QComboBox::activated, this, [this] { updateOVPNFields(); });
  connect(w_.btnGenerateKey, &QPushButton::clicked, this, [this] { generateKeypair(); });
  connect(w_.btnApply, &QPushButton::clicked, this, [this] { applyToSystem(); });
  connect(w_.btnTest, &QPushButton::clicked, this, [this] { testConnection(); });
  connect(w_.btnRemove, &QPushButton::clicked, this, [this] { removeFromSystem(); });
  connect(w_.btnInstallHelper, &QPushButton::clicked, this, [this] { installHelper(); });
}

// The list carries only texts, so the connection is looked up in the store by its label. If none
// matches, the form stays as it is.
void ConnectionEditor::onConnectionChosen(const QString& label) {
  const std::string wanted = s(label);
  for (const auto& c : d_.store->List()) {
    if (connectionListLabel(c) == wanted) {
      loadConnection(c);
      return;
    }
  }
}

void ConnectionEditor::makeActive() {
  if (currentID_.empty()) return;
  // Only a stored connection can be watched: one shown but not saved yet (a
  // fresh import, a new one) is saved first and is not made active when
  // that fails (the form shows why).
  if (!d_.store->Get(currentID_) && SaveCurrentConnection()) return;
  // Reached only when the connection is in the store, either from before or through the save
  // above.
  activeConnID_ = currentID_;
  updateActiveLabel();
  if (!d_.onActiveChange) return;
  // Reads the connection again, so the callback gets the stored state, including what the save
  // above has just written.
  if (auto c = d_.store->Get(currentID_)) d_.onActiveChange(*c);
}

void ConnectionEditor::onTypeChosen(const QString& display) {
  const std::string type = typeForDisplay(display);
  const QString port = w_.portEntry->text();
  // The port follows the type only if the user has not set one of their own. Say the old type's
  // default is 1194 and the new one's 443: an empty entry or "1194" becomes "443", while "8443"
  // stays. This compares with the old type, so it must run before editingConn_.Type is
  // overwritten.
  if (port.isEmpty() || port == portText(vpnconn::DefaultPort(editingConn_.Type))) {
    w_.portEntry->setText(portText(vpnconn::DefaultPort(type)));
  }
  editingConn_.Type = type;
  showAdvancedForType(type);
}

// A type the select does not offer falls back to the first option, and onTypeChosen then writes
// that option's type into editingConn_. The call is explicit because choosing an entry from code
// does not emit `activated`.
void ConnectionEditor::setTypeSelection(const std::string& type) {
  const char* display = displayForType(type);
  if (display == nullptr) display = kTypes[0].first;
  selectText(w_.typeSelect, display);
  onTypeChosen(display);
}

// Has to run after every change of the user authentication, from code too: readFormToSaveRequest
// takes PAP as acknowledged on the ground that this warning is visible.
void ConnectionEditor::onL2TPUserAuthChosen() {
  w_.l2tpPAPWarning->setVisible(w_.l2tpUserAuthSelect->currentText().compare("PAP", Qt::CaseInsensitive) == 0);
}

// Puts the new pair into the form and the staged secrets only; it does not write to the keyring.
// On failure the current key and label stay unchanged.
void ConnectionEditor::generateKeypair() {
  auto kp = vpnconn::GenerateWireGuardKey();
  if (!kp) {
    showError("Failed to generate WireGuard key: " + kp.error().message());
    return;
  }
  w_.wgPrivKeyEntry->setText(q(kp->privateKey));
  w_.wgPubKeyLabel->setText(q(kp->publicKey));
  // Besides holding the key for the save, the staged entry tells a keyring read still under way
  // not to replace the public key shown here.
  stagedSecrets_[std::string(vpnconn::SecretWGPrivate)] = kp->privateKey;
  // Wipes the local copy; the entry and the staged secret have their own.
  base::wipe(kp->privateKey);
}

// Drops both the stored reference and a newly picked file, since either one would be sent with the
// next save. Only the form's copy changes here, not the stored connection.
void ConnectionEditor::clearCert() {
  editingConn_.Cert.reset();
  stagedCert_.reset();
  updateCertLabels();
}

void ConnectionEditor::clearCACert() {
  editingConn_.CACert.reset();
  stagedCACert_.reset();
  updateCertLabels();
}

// Replaces the whole form state with one connection. Everything staged for the previous one is
// dropped first, so that none of it can be saved under the new ID.
void ConnectionEditor::loadConnection(const vpnconn::Connection& c) {
  pristine_.reset();
  currentID_ = c.ID;
  // Must come before the widgets are filled: the check box and type handlers run during the
  // loading and read or write editingConn_.
  editingConn_ = c;
  // Wipes each value before the map is cleared, because clear() would release the memory without
  // overwriting it.
  for (auto& [kind, value] : stagedSecrets_) base::wipe(value);
  stagedSecrets_.clear();
  stagedCert_.reset();
  stagedCACert_.reset();
  clearError();

  w_.nameEntry->setText(q(c.Name));
  w_.managedCheck->setChecked(c.Managed);
  setTypeSelection(c.Type);

  w_.serverEntry->setText(q(c.Server));
  // Set after the type, whose handler may have changed the entry based on the previous
  // connection's text. A stored port of 0 shows the type's default, or nothing if there is none.
  w_.portEntry->setText(portText(c.Port != 0 ? c.Port : vpnconn::DefaultPort(c.Type)));

  w_.userEntry->setText(q(c.Username));
  // Secrets are not loaded into the form, so the entries are emptied; text left over from the
  // previous connection would otherwise be read as input for this one.
  for (QLineEdit* e : {w_.passEntry, w_.l2tpPSKEntry, w_.ovpnTLSKeyEntry, w_.wgPrivKeyEntry, w_.wgPSKEntry}) {
    e->clear();
  }
  w_.wgPubKeyLabel->clear();

  updateSecretStatusLabels(c.ID);
  updateCertLabels();

  if (c.L2TP) {
    // Any value other than "cert" shows as pre-shared key, and below, any user authentication
    // other than "pap" or "chap" shows as MS-CHAPv2.
    selectText(w_.l2tpMachineAuthSelect, c.L2TP->MachineAuth == "cert" ? "Certificate" : "Pre-shared key");
    const auto& ua = c.L2TP->UserAuth;
    selectText(w_.l2tpUserAuthSelect, ua == "pap" ? "PAP" : ua == "chap" ? "CHAP" : "MS-CHAPv2");
    w_.l2tpEncryptCheck->setChecked(c.L2TP->RequireEncryption);
  } else {
    selectText(w_.l2tpMachineAuthSelect, "Pre-shared key");
    selectText(w_.l2tpUserAuthSelect, "MS-CHAPv2");
    w_.l2tpEncryptCheck->setChecked(true);
  }
  // The selects were set from code, which does not emit `activated`, so the key row and the PAP
  // warning are brought up to date by hand.
  updateL2TPFields();
  onL2TPUserAuthChosen();

  selectText(w_.sstpUserAuthSelect, c.SSTP && c.SSTP->UserAuth == "eap-tls" ? "Certificate (EAP-TLS)" : "MS-CHAPv2");

  if (c.OpenVPN) {
    const auto& o = *c.OpenVPN;
    // Protocol and TLS mode are compared without regard to case, so "TCP" and "tcp" select the
    // same option. Unknown values show as UDP and None.
    selectText(w_.ovpnProtoSelect, base::equalFold(o.Proto, "tcp") ? "TCP" : "UDP");
    w_.ovpnNeedsUserPass->setChecked(o.NeedsUserPass);
    const std::string mode = base::asciiLower(o.TLSMode);
    selectText(w_.ovpnTLSModeSelect, mode == "auth" ? "TLS-Auth" : mode == "crypt" ? "TLS-Crypt" : "None");
    w_.ovpnCiphersEntry->setText(q(joined(o.Ciphers)));
  } else {
    selectText(w_.ovpnProtoSelect, "UDP");
    w_.ovpnNeedsUserPass->setChecked(true);
    selectText(w_.ovpnTLSModeSelect, "None");
    w_.ovpnCiphersEntry->clear();
  }
  updateOVPNFields();

  if (c.WireGuard) {
    const auto& o = *c.WireGuard;
    w_.wgAddressesEntry->setText(q(joined(o.Addresses)));
    w_.wgDNSEntry->setText(q(joined(o.DNS)));
    w_.wgPeerPubKeyEntry->setText(q(o.PeerPublicKey));
    std::string endpoint = c.Server;
    // Server "vpn.example.com" with port 51820 shows as "vpn.example.com:51820". With port 0 only
    // the host is shown, and without a server the entry is empty.
    if (!c.Server.empty() && c.Port != 0) endpoint += ":" + std::to_string(c.Port);
    w_.wgEndpointEntry->setText(q(endpoint));
    w_.wgAllowedIPsEntry->setText(o.AllowedIPs.empty() ? QString(kAllowedDefault) : q(joined(o.AllowedIPs)));
    // Zero means not set for keepalive and MTU, so it shows as an empty entry and the placeholder
    // stays visible.
    w_.wgKeepaliveEntry->setText(o.Keepalive >= 1 ? QString::number(o.Keepalive) : QString());
    w_.wgMTUEntry->setText(o.MTU >= 1 ? QString::number(o.MTU) : QString());
  } else {
    for (QLineEdit* e : {w_.wgAddressesEntry, w_.wgDNSEntry, w_.wgPeerPubKeyEntry, w_.wgEndpointEntry,
                         w_.wgKeepaliveEntry, w_.wgMTUEntry}) {
      e->clear();
    }
    w_.wgAllowedIPsEntry->setText(kAllowedDefault);
  }

  // Uses the type in editingConn_ rather than in c, as setTypeSelection may have replaced a type
  // the select does not offer.
  showAdvancedForType(editingConn_.Type);
  updateFieldVisibility();
  updateActiveLabel();
  // Checks the connection as passed in, not later edits in the form.
  refreshInspectStatus(c);
}

// Hides all boxes first, so at most one is visible; an unknown type leaves all of them hidden.
void ConnectionEditor::showAdvancedForType(const std::string& type) {
  for (QWidget* box : {w_.l2tpBox, w_.sstpBox, w_.ovpnBox, w_.wgBox}) box->hide();
  if (type == vpnconn::TypeL2TP) w_.l2tpBox->show();
  if (type == vpnconn::TypeSSTP) w_.sstpBox->show();
  if (type == vpnconn::TypeOpenVPN) w_.ovpnBox->show();
  if (type == vpnconn::TypeWireGuard) w_.wgBox->show();
  w_.advancedContainer->updateGeometry();
}

// Applying to and removing from the system are offered only for managed connections, while testing
// is open to all. Must be called whenever editingConn_.Managed changes.
void ConnectionEditor::updateFieldVisibility() {
  w_.btnApply->setEnabled(editingConn_.Managed);
  w_.btnRemove->setEnabled(editingConn_.Managed);
  w_.btnTest->setEnabled(true);
}

void ConnectionEditor::updateL2TPFields() {
  // Hides the row's label together with its field. The entry keeps its text, so switching back
  // brings it up again.
  l2tpForm_->setRowVisible(l2tpPSKRow_, w_.l2tpMachineAuthSelect->currentText() == "Pre-shared key");
}

void ConnectionEditor::updateOVPNFields() {
  const QString mode = w_.ovpnTLSModeSelect->currentText();
  ovpnForm_->setRowVisible(ovpnTLSKeyRow_, mode == "TLS-Auth" || mode == "TLS-Crypt");
}

void ConnectionEditor::updateActiveLabel() {
  // Without the check for an empty ID, a form with no connection would count as active whenever no
  // connection is active.
  const bool active = !activeConnID_.empty() && currentID_ == activeConnID_;
  w_.activeConnLabel->setText(active ? "\u2605 Active" : "");
  w_.btnMakeActive->setEnabled(!active);
}

void ConnectionEditor::updateCertLabels() {
  w_.certStatus->setText(q(certLabel(stagedCert_, editingConn_.Cert)));
  w_.caCertStatus->setText(q(certLabel(stagedCACert_, editingConn_.CACert)));
}

// Fills the status labels in two steps: a task asks the keyring, then the returned function
// updates the labels on the GUI thread. Only yes or no and the derived public key come back, not
// the secrets.
void ConnectionEditor::updateSecretStatusLabels(const std::string& id) {
  // The position in this array links each label with its result in `stored`, so both must have the
  // same size and order.
  const std::array<std::pair<QLabel*, std::string_view>, 5> labels{{
      {w_.passStatus, vpnconn::SecretPassword},
      {w_.l2tpPSKStatus, vpnconn::SecretPSK},
      {w_.ovpnTLSKeyStatus, vpnconn::SecretTLSKey},
      {w_.wgPrivKeyStatus, vpnconn::SecretWGPrivate},
      {w_.wgPSKStatus, vpnconn::SecretWGPSK},
  }};
  // Counted up even when nothing will be read, so that a read still running for the previous
  // connection cannot fill in labels that were just cleared.
  const int read = ++secretReads_;
  if (!d_.secrets || id.empty()) {
    for (const auto& [label, kind] : labels) label->clear();
    return;
  }
  // A keyring call can take long (a locked keyring asks for its password,
  // a daemon that does not answer runs into its timeout): the keyring is
  // asked on a task, and the labels say so meanwhile.
  for (const auto& [label, kind] : labels) label->setText("Checking keyring\u2026");
  // The task works on copies taken here, as the members may change or go away while it runs.
  background([this, secrets = d_.secrets, id, labels, read]() -> std::function<void()> {
    std::array<bool, 5> stored{};
    for (std::size_t i = 0; i < labels.size(); ++i) stored[i] = secrets->Has({id, std::string(labels[i].second)});
    std::string pub;
    // The public key is derived from the stored private key, which is wiped at once, still within
    // the task. A missing or unusable key leaves `pub` empty and the label untouched.
    if (auto key = secrets->Get({id, std::string(vpnconn::SecretWGPrivate)})) {
      if (auto p = vpnconn::WireGuardPublicKey(*key)) pub = *p;
      base::wipe(*key);
    }
    return [this, labels, stored, pub, read] {
      // Only the latest read counts: an earlier one may answer later with
      // what the keyring held before a save, or for another connection.
      if (read != secretReads_) return;
      for (std::size_t i = 0; i < labels.size(); ++i) labels[i].first->setText(stored[i] ? kStoredText : "Not set");
      // A key pair generated meanwhile shows its own public key.
      if (!pub.empty() && !stagedSecrets_.contains(std::string(vpnconn::SecretWGPrivate))) {
        w_.wgPubKeyLabel->setText(q(pub));
      }
    };
  });
}

// Asks the provisioner in the background and shows the answer. The helper button is hidden at the
// start so that it does not linger from an earlier check.
void ConnectionEditor::refreshInspectStatus(const vpnconn::Connection& c) {
  w_.statusLabel->setText("Checking\u2026");
  w_.btnInstallHelper->hide();
  background([this, prov = d_.prov, c]() -> std::function<void()> {
    // Gives the check a deadline of five seconds through its context.
    const auto ctx = base::Context::background().withTimeout(std::chrono::seconds(5));
    auto r = prov->Inspect(ctx, c);
    vpnconn::Inspection in;
    std::optional<base::Error> err;
    if (r) {
      in = *r;
    } else {
      err = r.error();
    }
    // On failure `in` is still empty, so inspectText finds no state and shows the error instead.
    return [this, id = c.ID, in, err] {
      // A check of a connection no longer shown would show a stale state.
      if (currentID_ != id) return;
      provisionStatus_ = in.State;
      w_.statusLabel->setText(q(inspectText(in, err)));
      if (in.State == vpnconn::ProvisionStateNeedsHelper) w_.btnInstallHelper->show();
    };
  });
}

// Locks the controls that switch, add or delete connections while the keyring is being written, so
// the shown connection is not swapped from the list meanwhile. The form itself stays enabled.
void ConnectionEditor::setKeyringBusy(bool busy) {
  // The list type is spelled out because the elements have different pointer types, from which the
  // compiler could not deduce a common one.
  for (QWidget* w : std::initializer_list<QWidget*>{w_.connSelect, w_.btnMakeActive, w_.btnNew, w_.btnDuplicate,
                                                    w_.btnImportOS, w_.btnImportFile, w_.btnDelete}) {
    w->setEnabled(!busy);
  }
  w_.busyLabel->setVisible(busy);
  // "Set Active" is offered only for a connection that is not the active one.
  if (!busy) updateActiveLabel();
}

// Runs `work` through spawn and the function it returns through post. `work` must not touch
// widgets or changing members and must return a callable function, since an empty one would throw
// when called. If the editor is gone, the result is dropped.
void ConnectionEditor::background(std::function<std::function<void()>()> work) {
  std::weak_ptr<int> alive = alive_;
  // `post` is copied because d_ may no longer exist when the work ends. The raw editor pointer is
  // used only after `alive` has shown that the editor still exists.
  d_.spawn([work = std::move(work), alive, post = d_.post, self = this] {
    std::function<void()> done = work();
    post([alive, self, done = std::move(done)] {
      // The editor and its widgets may be gone by now; both die on this
      // thread, so the check cannot race with them.
      if (alive.expired() || !self->content_) return;
      done();
    });
  });
}

// Runs `fn` after the delay, under the same condition as background(): if the editor or its
// content is gone by then, nothing happens.
void ConnectionEditor::later(int ms, std::function<void()> fn) {
  std::weak_ptr<int> alive = alive_;
  d_.delay(ms, [alive, self = this, fn = std::move(fn)] {
    if (alive.expired() || !self->content_) return;
    fn();
  });
}

// Collects the widgets' raw texts into a ConnForm and lets toConnection check and convert them.
// Values without a widget come from editingConn_. The staged state is only copied, so the form can
// be read again after a failed save.
base::Result<connsvc::SaveRequest> ConnectionEditor::readFormToSaveRequest(bool apply) {
  connsvc::ConnForm f;
  f.Type = typeForDisplay(w_.typeSelect->currentText());
  f.ID = currentID_;
  f.Managed = w_.managedCheck->isChecked();
  // Has no widget, so it is carried over from the loaded connection; otherwise a save would lose
  // it.
  f.ProvisionedAt = editingConn_.ProvisionedAt;
  f.Name = s(w_.nameEntry->text());
  f.Server = s(w_.serverEntry->text());
  f.Port = s(w_.portEntry->text());
  f.Username = s(w_.userEntry->text());
  f.Password = s(w_.passEntry->text());
  f.Cert = editingConn_.Cert;
  f.CACert = editingConn_.CACert;
  // A copy of the staged secrets, such as a generated key. It is wiped below, while the originals
  // stay for another attempt.
  f.BaseSecrets = stagedSecrets_;

  if (f.Type == vpnconn::TypeL2TP) {
    // Turns display texts back into stored values, the reverse of the choices in loadConnection;
    // both places have to agree.
    f.L2TP.MachineAuth = w_.l2tpMachineAuthSelect->currentText() == "Certificate" ? "cert" : "psk";
    const QString ua = w_.l2tpUserAuthSelect->currentText();
    if (ua == "PAP") {
      // The warning is on screen whenever PAP is chosen, so choosing it is
      // the acknowledgement.
      f.L2TP.UserAuth = "pap";
      f.PAPAcknowledged = true;
    } else {
      f.L2TP.UserAuth = ua == "CHAP" ? "chap" : "mschapv2";
    }
    f.L2TP.RequireEncryption = w_.l2tpEncryptCheck->isChecked();
    f.L2TPPSK = s(w_.l2tpPSKEntry->text());
  } else if (f.Type == vpnconn::TypeSSTP) {
    f.SSTP.UserAuth = w_.sstpUserAuthSelect->currentText() == "Certificate (EAP-TLS)" ? "eap-tls" : "mschapv2";
  } else if (f.Type == vpnconn::TypeOpenVPN) {
    f.OpenVPNProto = s(w_.ovpnProtoSelect->currentText().toLower());
    f.OpenVPNNeedsUserPass = w_.ovpnNeedsUserPass->isChecked();
    const QString mode = w_.ovpnTLSModeSelect->currentText();
    f.OpenVPNTLSMode = mode == "TLS-Auth" ? "auth" : mode == "TLS-Crypt" ? "crypt" : "none";
    f.OpenVPNCiphers = s(w_.ovpnCiphersEntry->text());
    f.OpenVPNTLSKey = s(w_.ovpnTLSKeyEntry->text());
    // The form does not edit remotes and extra directives: what a file
    // import brought stays through editing.
    if (editingConn_.OpenVPN) {
      f.OpenVPNRemotes = editingConn_.OpenVPN->Remotes;
      f.OpenVPNExtra = editingConn_.OpenVPN->Extra;
    }
  } else if (f.Type == vpnconn::TypeWireGuard) {
    f.WireGuardAddresses = s(w_.wgAddressesEntry->text());
    f.WireGuardDNS = s(w_.wgDNSEntry->text());
    f.WireGuardPeerPublicKey = s(w_.wgPeerPubKeyEntry->text());
    f.WireGuardAllowedIPs = s(w_.wgAllowedIPsEntry->text());
    f.WireGuardKeepalive = s(w_.wgKeepaliveEntry->text());
    f.WireGuardMTU = s(w_.wgMTUEntry->text());
    f.WireGuardPrivateKey = s(w_.wgPrivKeyEntry->text());
    f.WireGuardPresharedKey = s(w_.wgPSKEntry->text());
    // For WireGuard the endpoint takes precedence over the general server and port entries.
    // "vpn.example.com:51820" gives server "vpn.example.com" and port "51820". Text that does not
    // parse becomes the server as a whole and leaves the port entry's value; an empty endpoint
    // leaves both.
    const std::string endpoint = base::trimmed(s(w_.wgEndpointEntry->text()));
    if (!endpoint.empty()) {
      if (auto hp = connsvc::parseEndpointHostPort(endpoint)) {
        f.Server = hp->first;
        f.Port = std::to_string(hp->second);
      } else {
        f.Server = endpoint;
      }
    }
  }

  // The form's secrets are wiped after the conversion but before its result is checked, so the
  // failure path does not leave them behind either. From here on the request uses the secrets in
  // the result.
  auto r = connsvc::toConnection(f);
  for (std::string* secret :
       {&f.Password, &f.L2TPPSK, &f.OpenVPNTLSKey, &f.WireGuardPrivateKey, &f.WireGuardPresharedKey}) {
    base::wipe(*secret);
  }
  for (auto& [kind, value] : f.BaseSecrets) base::wipe(value);
  if (!r) return base::fail(r.error());
  connsvc::SaveRequest req;
  req.Connection = std::move(r->Connection);
  req.Secrets = std::move(r->Secrets);
  // The service wipes a passphrase once used; the staged upload keeps its
  // own for a retry after a failed save.
  if (stagedCert_) req.Cert = std::make_shared<connsvc::CertUpload>(*stagedCert_);
  if (stagedCACert_) req.CACert = std::make_shared<connsvc::CertUpload>(*stagedCACert_);
  // Only passed on: reading the form does not itself save or apply anything.
  req.Apply = apply;
  return req;
}

// Lists the values in a fixed order: entries, then selects, then check boxes. Two snapshots of the
// same widget tree can therefore be compared position by position. The entries include the
// password fields, so a snapshot holds any secrets typed there as plain text.
QStringList ConnectionEditor::formSnapshot() const {
  QStringList out;
  for (const QLineEdit* e : content_->findChildren<QLineEdit*>()) out << e->text();
  for (const QComboBox* c : content_->findChildren<QComboBox*>()) {
    // Choosing another connection in the list is not an edit of the form, so that select is left
    // out.
    if (c != w_.connSelect) out << c->currentText();
  }
  for (const QCheckBox* c : content_->findChildren<QCheckBox*>()) out << (c->isChecked() ? "1" : "0");
  return out;
}

// Replaces any earlier message; the label stays visible until clearError, which loading a
// connection also calls.
void ConnectionEditor::showError(const std::string& text) {
  w_.errorLabel->setText(q("\u26a0 " + text));
  w_.errorLabel->show();
}

void ConnectionEditor::clearError() {
  w_.errorLabel->clear();
  w_.errorLabel->hide();
}

}  // namespace gui
