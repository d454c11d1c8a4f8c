// What the editor's buttons do: creating, duplicating, deleting and
// importing connections, picking certificates, saving, and the OS actions
// that run on a task of their own with a deadline.
#include <chrono>
#include <fstream>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/text.h"
#include "gui/settings/connections/connection_editor.h"
#include "monitor/monitor.h"
#include "secret/kv.h"
#include "vpnimport/ovpn_import.h"
#include "vpnimport/wg_import.h"

namespace gui {
namespace {

using namespace std::chrono_literals;

constexpr auto kApplyDeadline = 20s;
constexpr auto kTestDeadline = 25s;
constexpr auto kRemoveDeadline = 15s;
constexpr int kRecheckAfterInstallMs = 2000;

base::Context deadline(std::chrono::seconds d) {
  return base::Context::background().withTimeout(d);
}

// The secrets a duplicate takes along, in this order. Certificate material
// is left out: the copy gets its certificate file picked again.
constexpr std::string_view kDuplicatedSecrets[] = {
    vpnconn::SecretPassword, vpnconn::SecretPSK,    vpnconn::SecretWGPrivate,
    vpnconn::SecretWGPSK,    vpnconn::SecretTLSKey, vpnconn::SecretOVPNClientKey,
};

// A keyring that cannot be reached is named the way the user knows it, with
// the platform's reason; any other error is shown as it is.
std::string errorText(const base::Error& err) {
  const std::string text = err.message();
  if (!err.is(secret::ErrKeyringUnavailable)) return text;
#if defined(_WIN32)
  const std::string lead = "The system keyring (Credential Manager) is not available: ";
#else
  const std::string lead = "The system keyring (Secret Service) is not available: ";
#endif
  const std::string marker = secret::ErrKeyringUnavailable.message() + ": ";
  const auto at = text.find(marker);
  return lead + (at == std::string::npos ? text : text.substr(at + marker.size()));
}

std::string lowerExtension(const std::string& path) {
  return base::asciiLower(base::utf8FromPath(base::pathFromUTF8(path).extension()));
}

}  // namespace

void ConnectionEditor::reloadList() {
  const auto list = d_.store->List();
  w_.connSelect->clear();
  if (list.empty()) {
    newConnection();
    return;
  }
  for (const auto& c : list) w_.connSelect->addItem(QString::fromStdString(connectionListLabel(c)));

  std::size_t chosen = 0;
  auto find = [&](const std::string& id) {
    for (std::size_t i = 0; i < list.size() && !id.empty(); ++i) {
      if (list[i].ID == id) {
        chosen = i;
        return true;
      }
    }
    return false;
  };
  if (!find(currentID_)) find(activeConnID_);
  w_.connSelect->setCurrentIndex(static_cast<int>(chosen));
  loadConnection(list[chosen]);
}

// A new definition has no server yet, which the store refuses for a managed
// connection; so, like an imported file's, it lives in the form until Save
// or Apply stores it.
void ConnectionEditor::newConnection() {
  auto id = vpnconn::NewID();
  if (!id) {
    showError("Failed to generate ID: " + id.error().message());
    return;
  }
  const auto list = d_.store->List();
  auto taken = [&](const std::string& name) {
    for (const auto& c : list) {
      if (base::equalFold(c.Name, name)) return true;
    }
    return false;
  };
  const std::string base = "New VPN Connection";
  std::string name = base;
  for (int n = 2; taken(name); ++n) name = base + " (" + std::to_string(n) + ")";

  vpnconn::Connection c;
  c.ID = *id;
  c.Name = name;
  c.Type = vpnconn::TypeL2TP;
  c.Managed = true;
  c.Port = 1701;
  c.L2TP = vpnconn::L2TPOptions{"psk", "mschapv2", true};
  loadConnection(c);
  showUnsaved(c.Name);
  // Untouched, it is not worth a save that would fail on the empty server.
  pristine_ = formSnapshot();
}

void ConnectionEditor::showUnsaved(const std::string& name) {
  w_.connSelect->setPlaceholderText(QString::fromStdString(name + " (not saved)"));
  w_.connSelect->setCurrentIndex(-1);
}

void ConnectionEditor::duplicateConnection() {
  if (currentID_.empty()) return;
  vpnconn::Connection copy = editingConn_;
  auto id = vpnconn::NewID();
  if (!id) {
    showError("Failed to generate ID: " + id.error().message());
    return;
  }
  const std::string oldID = copy.ID;
  copy.ID = *id;
  copy.Name += " Copy";
  // A managed tunnel's name is also its OS tunnel name, which takes no
  // blank: such a copy gets "-Copy" instead, or it could never be stored.
  if (copy.Managed && (copy.Type == vpnconn::TypeOpenVPN || copy.Type == vpnconn::TypeWireGuard) &&
      !copy.TunnelName()) {
    copy.Name = editingConn_.Name + "-Copy";
  }
  copy.ProvisionedAt = base::Time{};

  // The keyring and the store file are written on a task (a locked
  // keyring may ask for its password); the list takes no other action
  // until the copy is stored or refused.
  setKeyringBusy(true);
  background([this, secrets = d_.secrets, store = d_.store, oldID, copy]() -> std::function<void()> {
    std::vector<std::string> written;
    if (secrets) {
      for (const auto kind : kDuplicatedSecrets) {
        auto value = secrets->Get({oldID, std::string(kind)});
        if (!value || value->empty()) continue;
        if (secrets->Set({copy.ID, std::string(kind)}, *value)) written.emplace_back(kind);
        base::wipe(*value);
      }
    }
    std::optional<base::Error> failed;
    if (auto r = store->Put(copy); !r) {
      // No definition holds these now: they must not stay in the keyring.
      for (const auto& kind : written) (void)secrets->Delete({copy.ID, kind});
      failed = r.error();
    }
    return [this, id = copy.ID, failed] {
      setKeyringBusy(false);
      if (failed) {
        showError("Failed to save duplicated connection: " + errorText(*failed));
        return;
      }
      currentID_ = id;
      reloadList();
    };
  });
}

void ConnectionEditor::deleteConnection() {
  if (currentID_.empty()) return;
  const vpnconn::Connection shown = editingConn_;
  if (!d_.dialogs->Confirm("Delete Connection", "Are you sure you want to delete '" + shown.Name + "'?")) return;
  // The definition and its secrets go; an OS entry, tunnel or certificate
  // stays where it is. The keyring is written on a task.
  setKeyringBusy(true);
  background([this, svc = svc_, shown]() -> std::function<void()> {
    auto r = svc->Remove(base::Context::background(), shown, false, false);
    std::optional<base::Error> failed;
    if (!r) failed = r.error();
    return [this, shown, failed] {
      setKeyringBusy(false);
      if (failed) {
        d_.log.warn("delete connection failed", {logging::String("connection", shown.Name), logging::Error(*failed)});
        showError("Failed to delete connection: " + errorText(*failed));
        return;
      }
      reloadList();
    };
  });
}

// Listing the OS's profiles runs outside programs (rasdial's phonebooks,
// nmcli, service queries), so it happens on a task; the choice follows on
// the user-interface thread.
void ConnectionEditor::importExistingOS() {
  background([this, list = d_.listProfiles]() -> std::function<void()> {
    auto labels = list();
    return [this, labels = std::move(labels)] { importChosenProfile(labels); };
  });
}

void ConnectionEditor::importChosenProfile(const std::vector<std::string>& labels) {
  if (labels.empty()) {
    d_.dialogs->Info("Import Existing", "No existing OS VPN profiles found to import.");
    return;
  }
  const auto chosen = d_.dialogs->ChooseProfile(labels);
  if (!chosen || chosen->empty()) return;
  const auto [kind, name] = monitor::ParseProfile(*chosen);
  vpnconn::Type type(vpnconn::TypeL2TP);
  if (kind == monitor::KindRAS) {
    if (base::asciiLower(name).find("sstp") != std::string::npos) type = vpnconn::TypeSSTP;
  } else if (kind == monitor::KindOpenVPN) {
    type = vpnconn::TypeOpenVPN;
  } else if (kind == monitor::KindWireGuard) {
    type = vpnconn::TypeWireGuard;
  }
  auto id = vpnconn::NewID();
  if (!id) {
    showError(id.error().message());
    return;
  }
  // The OS keeps owning the profile: the definition is not managed.
  vpnconn::Connection c;
  c.ID = *id;
  c.Name = name;
  c.Type = type;
  if (auto r = d_.store->Put(c); !r) {
    showError("Failed to import connection: " + errorText(r.error()));
    return;
  }
  currentID_ = c.ID;
  reloadList();
}

void ConnectionEditor::importConfigFile() {
  const auto path = d_.dialogs->OpenFile("Import File", {".ovpn", ".conf", ".OVPN", ".CONF"});
  if (!path) return;
  const auto fsPath = base::pathFromUTF8(*path);
  const std::string ext = lowerExtension(*path);
  const std::string name = base::utf8FromPath(fsPath.stem());
  if (ext != ".ovpn" && ext != ".conf") {
    showError("Please select a .ovpn or .conf file.");
    return;
  }
  std::ifstream in(fsPath, std::ios::binary);
  if (!in) {
    showError("Failed to open " + *path);
    return;
  }
  auto id = vpnconn::NewID();
  if (!id) {
    showError(id.error().message());
    return;
  }

  vpnconn::Connection c;
  c.ID = *id;
  c.Name = name;
  c.Managed = true;
  vpnconn::Secrets secrets;
  std::string title, message;
  if (ext == ".ovpn") {
    auto r = vpnimport::ParseOVPN(in);
    if (!r) {
      showError("Failed to parse .ovpn file: " + r.error().message());
      return;
    }
    c.Type = vpnconn::TypeOpenVPN;
    if (!r->options.Remotes.empty()) {
      c.Server = r->options.Remotes.front().Host;
      c.Port = r->options.Remotes.front().Port;
    }
    c.OpenVPN = std::move(r->options);
    secrets = std::move(r->secrets);
    title = "Imported .ovpn";
    if (r->dropped.empty()) {
      message = "OpenVPN configuration imported successfully.";
    } else {
      std::string list;
      for (const auto& d : r->dropped) list += (list.empty() ? "" : "\n") + d;
      message = "Imported successfully.\nNote: unsupported/unsafe directives were dropped:\n" + list;
    }
  } else {
    auto r = vpnimport::ParseWGConf(in);
    if (!r) {
      showError("Failed to parse WireGuard .conf file: " + r.error().message());
      return;
    }
    c.Type = vpnconn::TypeWireGuard;
    c.Server = r->peer.Host;
    c.Port = r->peer.Port;
    c.WireGuard = std::move(r->options);
    secrets = std::move(r->secrets);
    title = "Imported WireGuard";
    if (r->dropped.empty()) {
      message = "WireGuard configuration imported successfully.";
    } else {
      std::string list;
      for (const auto& d : r->dropped) list += (list.empty() ? "" : "\n") + d;
      message = "Imported successfully.\nNote: unsupported settings were left out:\n" + list;
    }
  }
  in.close();

  // Shown but not stored: the definition and the staged secrets are saved
  // together by Save or Apply.
  loadConnection(c);
  showUnsaved(c.Name);
  stagedSecrets_ = std::move(secrets);
  d_.dialogs->Info(title, message);
}

void ConnectionEditor::pickClientCert() {
  const auto path =
      d_.dialogs->OpenFile("Pick Certificate", {".pfx", ".p12", ".pem", ".crt", ".PFX", ".P12", ".PEM", ".CRT"});
  if (!path) return;
  auto data = base::readFile(base::pathFromUTF8(*path));
  if (!data) {
    showError("Failed to read certificate file: " + data.error().message());
    return;
  }
  const std::string ext = lowerExtension(*path);
  std::string passphrase;
  if (ext == ".pfx" || ext == ".p12") {
    auto typed = d_.dialogs->Passphrase();
    if (!typed) {
      base::wipe(*data);
      return;
    }
    passphrase = std::move(*typed);
  }
  stagedCert_ = std::make_shared<connsvc::CertUpload>(connsvc::CertUpload{std::move(*data), std::move(passphrase)});
  updateCertLabels();
}

void ConnectionEditor::pickCACert() {
  const auto path =
      d_.dialogs->OpenFile("Pick CA Certificate", {".pem", ".crt", ".cer", ".der", ".PEM", ".CRT", ".CER", ".DER"});
  if (!path) return;
  auto data = base::readFile(base::pathFromUTF8(*path));
  if (!data) {
    showError("Failed to read CA certificate: " + data.error().message());
    return;
  }
  stagedCACert_ = std::make_shared<connsvc::CertUpload>(connsvc::CertUpload{std::move(*data), {}});
  updateCertLabels();
}

std::optional<base::Error> ConnectionEditor::SaveCurrentConnection() {
  clearError();
  if (pristine_ && *pristine_ == formSnapshot() && stagedSecrets_.empty() && !stagedCert_ && !stagedCACert_) {
    return std::nullopt;
  }
  auto req = readFormToSaveRequest(false);
  if (!req) {
    showError(req.error().message());
    return req.error();
  }
  // The save writes the keyring and imports certificates (a PEM parse, a
  // certificate store): it runs on a task while the window goes on
  // painting and running its timers; the user's clicks and keys wait until
  // it is done, as the caller goes on with what was saved.
  auto shared = std::make_shared<connsvc::SaveRequest>(std::move(*req));
  std::optional<base::Result<vpnconn::Connection>> result;
  setKeyringBusy(true);
  waitResponsive(d_.spawn, d_.post, [svc = svc_, shared, &result] {
    result = svc->Save(base::Context::background(), std::move(*shared));
  });
  base::Result<vpnconn::Connection> saved = std::move(*result);
  setKeyringBusy(false);
  if (!saved) {
    showError(errorText(saved.error()));
    return saved.error();
  }
  adoptSaved(*saved);
  return std::nullopt;
}

void ConnectionEditor::adoptSaved(const vpnconn::Connection& saved) {
  currentID_ = saved.ID;
  editingConn_ = saved;
  stagedCert_.reset();
  stagedCACert_.reset();
  // The rebuilt list shows the saved connection again, with fresh secret
  // and certificate labels and its OS state.
  reloadList();
}

void ConnectionEditor::applyToSystem() {
  clearError();
  auto req = readFormToSaveRequest(true);
  if (!req) {
    showError(req.error().message());
    return;
  }
  w_.statusLabel->setText("Applying to OS\u2026");
  auto shared = std::make_shared<connsvc::SaveRequest>(std::move(*req));
  background([this, svc = svc_, shared]() -> std::function<void()> {
    auto r = svc->Save(deadline(kApplyDeadline), std::move(*shared));
    return [this, r] {
      if (!r) {
        d_.log.warn("provision connection failed", {logging::Error(r.error())});
        showError("Failed to provision connection: " + r.error().message());
        refreshInspectStatus(editingConn_);
        return;
      }
      adoptSaved(*r);
      d_.dialogs->Info("Provisioned", "'" + r->Name + "' provisioned on the operating system.");
    };
  });
}

void ConnectionEditor::testConnection() {
  clearError();
  auto req = readFormToSaveRequest(false);
  if (!req) {
    showError(req.error().message());
    return;
  }
  w_.statusLabel->setText("Testing connection\u2026");
  // Staged certificates are not imported by a test.
  auto conn = std::make_shared<vpnconn::Connection>(std::move(req->Connection));
  auto secrets = std::make_shared<vpnconn::Secrets>(std::move(req->Secrets));
  background([this, svc = svc_, conn, secrets]() -> std::function<void()> {
    auto r = svc->Test(deadline(kTestDeadline), *conn, *secrets);
    for (auto& [kind, value] : *secrets) base::wipe(value);
    return [this, r, conn] {
      refreshInspectStatus(*conn);
      if (!r) {
        d_.log.warn("test connection failed", {logging::String("connection", conn->Name), logging::Error(r.error())});
        showError("Test connection failed: " + r.error().message());
        return;
      }
      d_.dialogs->Info("Test Succeeded", "Successfully connected to '" + conn->Name + "'.");
    };
  });
}

void ConnectionEditor::removeFromSystem() {
  clearError();
  const vpnconn::Connection copy = editingConn_;
  w_.statusLabel->setText("Removing from OS\u2026");
  background([this, svc = svc_, copy]() -> std::function<void()> {
    auto r = svc->RemoveFromSystem(deadline(kRemoveDeadline), copy);
    return [this, r, copy] {
      if (!r) {
        d_.log.warn("remove connection from OS failed",
                    {logging::String("connection", copy.Name), logging::Error(r.error())});
        showError("Failed to remove connection: " + r.error().message());
        refreshInspectStatus(copy);
        return;
      }
      // Only the connection still shown takes the result: another one's
      // form must not inherit this one's certificates or times.
      if (currentID_ == r->ID) editingConn_ = *r;
      refreshInspectStatus(*r);
      d_.dialogs->Info("Removed", "'" + r->Name + "' removed from OS.");
    };
  });
}

void ConnectionEditor::installHelper() {
  background([this, install = d_.installHelper]() -> std::function<void()> {
    auto r = install();
    return [this, r] {
      if (!r) {
        d_.log.warn("helper installation failed", {logging::Error(r.error())});
        showError("Helper installation failed: " + r.error().message());
        return;
      }
      // The service needs a moment to start before it can be asked.
      later(kRecheckAfterInstallMs, [this] { refreshInspectStatus(editingConn_); });
      d_.dialogs->Info("Helper Installation", "Helper installation launched with administrator privileges.");
    };
  });
}

}  // namespace gui
