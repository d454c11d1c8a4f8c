#pragma once

// The connection editor over a real store file, the keyring store over an
// in-memory keyring, a provisioner that notes what it was asked, dialogs
// the test answers, and tasks the test runs when it chooses.
#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "connstore/store.h"
#include "gui/settings/connections/connection_editor.h"
#include "support/fake_kv.h"
#include "support/temp_dir.h"

namespace guitest {

class FakeProvisioner final : public provision::Provisioner {
 public:
  mutable std::mutex mu;
  std::vector<std::string> calls;
  vpnconn::Inspection inspection{std::string(vpnconn::ProvisionStateMissing), ""};
  std::optional<base::Error> applyError, connectError, removeError, inspectError;
  std::optional<base::Duration> lastTimeout;

  base::Result<void> Apply(const base::Context& ctx, const vpnconn::Connection& c, const vpnconn::Secrets&) override {
    note("Apply " + c.Name, ctx);
    if (applyError) return base::fail(*applyError);
    return base::ok();
  }
  base::Result<void> Connect(const base::Context& ctx, const vpnconn::Connection& c, const vpnconn::Secrets&) override {
    note("Connect " + c.Name, ctx);
    if (connectError) return base::fail(*connectError);
    return base::ok();
  }
  base::Result<void> Disconnect(const base::Context&, const vpnconn::Connection&) override { return base::ok(); }
  base::Result<vpnconn::CertRef> ImportCACert(const base::Context& ctx, const std::string&) override {
    note("ImportCACert", ctx);
    return vpnconn::CertRef{"CurrentUser\\Root", std::string(40, 'A'), "CN=Test CA", {}, true};
  }
  base::Result<vpnconn::CertRef> ImportCert(const base::Context& ctx, const std::string&, const std::string&,
                                            bool) override {
    note("ImportCert", ctx);
    return vpnconn::CertRef{"CurrentUser\\My", std::string(40, 'B'), "CN=client", {}, true};
  }
  base::Result<vpnconn::Inspection> Inspect(const base::Context& ctx, const vpnconn::Connection& c) override {
    note("Inspect " + c.Name, ctx);
    if (inspectError) return base::fail(*inspectError);
    return inspection;
  }
  base::Result<void> Remove(const base::Context& ctx, const vpnconn::Connection& c) override {
    note("Remove " + c.Name, ctx);
    if (removeError) return base::fail(*removeError);
    return base::ok();
  }
  base::Result<void> RemoveCert(const base::Context&, const vpnconn::CertRef&) override { return base::ok(); }

  int count(const std::string& prefix) const {
    std::lock_guard l(mu);
    int n = 0;
    for (const auto& c : calls) n += c.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }

 private:
  void note(std::string call, const base::Context& ctx) {
    std::lock_guard l(mu);
    calls.push_back(std::move(call));
    if (auto d = ctx.deadline()) {
      lastTimeout = std::chrono::duration_cast<base::Duration>(*d - std::chrono::steady_clock::now());
    } else {
      lastTimeout.reset();
    }
  }
};

// Answers given in advance; what was shown is recorded.
class FakeDialogs final : public gui::EditorDialogs {
 public:
  std::deque<bool> confirms;
  std::optional<std::string> profileChoice;
  std::deque<std::optional<std::string>> passphrases, files;
  std::vector<std::string> infos, asked;

  bool Confirm(const std::string& title, const std::string& message) override {
    asked.push_back(title + ": " + message);
    if (confirms.empty()) return false;
    const bool c = confirms.front();
    confirms.pop_front();
    return c;
  }
  void Info(const std::string& title, const std::string& message) override { infos.push_back(title + ": " + message); }
  std::optional<std::string> ChooseProfile(const std::vector<std::string>& labels) override {
    offered = labels;
    return profileChoice;
  }
  std::optional<std::string> Passphrase() override { return pop(passphrases); }
  std::optional<std::string> OpenFile(const std::string& title, const std::vector<std::string>& exts) override {
    asked.push_back(title);
    extensions = exts;
    return pop(files);
  }
  std::vector<std::string> offered, extensions;

 private:
  static std::optional<std::string> pop(std::deque<std::optional<std::string>>& q) {
    if (q.empty()) return std::nullopt;
    auto v = q.front();
    q.pop_front();
    return v;
  }
};

// The keyring as the platform reaches it: the in-memory one until the test
// takes the service away, then every call fails the way a missing Secret
// Service does.
class GateKv final : public secret::Kv {
 public:
  explicit GateKv(std::shared_ptr<secret::Kv> inner) : inner_(std::move(inner)) {}
  base::Result<void> set(std::string_view key, std::string_view value) override {
    slow();
    if (gone) return base::fail(missing());
    return inner_->set(key, value);
  }
  base::Result<std::string> get(std::string_view key) override {
    slow();
    if (gone) return base::fail(missing());
    return inner_->get(key);
  }
  base::Result<void> remove(std::string_view key) override {
    slow();
    if (gone) return base::fail(missing());
    return inner_->remove(key);
  }
  static base::Error missing() {
    return base::Error::wrapping(secret::ErrKeyringUnavailable.message() +
                                     ": The name org.freedesktop.secrets was not provided by any .service files",
                                 secret::ErrKeyringUnavailable);
  }
  std::atomic<bool> gone{false};
  // How long each call takes (a locked keyring asking for its password).
  std::atomic<int> delayMs{0};

 private:
  void slow() const {
    if (const int ms = delayMs.load(); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  std::shared_ptr<secret::Kv> inner_;
};

struct EditorFixture {
  testsupport::TempDir dir;
  std::shared_ptr<testsupport::MemoryKv> kv = std::make_shared<testsupport::MemoryKv>();
  std::shared_ptr<GateKv> gate = std::make_shared<GateKv>(kv);
  std::shared_ptr<secret::Store> sec = std::make_shared<secret::KeyringStore>(gate);
  std::shared_ptr<connstore::Store> store = connstore::OpenStore((dir / "connections.json").string(), sec).value();
  std::shared_ptr<FakeProvisioner> prov = std::make_shared<FakeProvisioner>();
  FakeDialogs* dialogs = nullptr;
  // Tasks run at once unless the test holds them; with `threads` they run
  // on threads of their own and hand their results to the event loop, as
  // in the program.
  bool holdTasks = false;
  bool threads = false;
  std::deque<std::function<void()>> tasks;
  int spawned = 0;
  std::vector<vpnconn::Connection> madeActive;
  std::vector<std::string> profiles;
  std::optional<base::Error> installError;
  int installs = 0;
  std::vector<std::function<void()>> delayed;
  std::mutex threadsMu;
  std::vector<std::thread> running;

  std::unique_ptr<gui::ConnectionEditor> open(std::string activeID = {}) {
    gui::ConnectionEditor::Deps d;
    d.store = store;
    d.secrets = sec;
    d.prov = prov;
    d.activeID = std::move(activeID);
    d.onActiveChange = [this](const vpnconn::Connection& c) { madeActive.push_back(c); };
    auto fd = std::make_unique<FakeDialogs>();
    dialogs = fd.get();
    d.dialogs = std::move(fd);
    d.spawn = [this](std::function<void()> fn) {
      ++spawned;
      if (threads) {
        std::lock_guard lock(threadsMu);
        running.emplace_back(std::move(fn));
      } else if (holdTasks) {
        tasks.push_back(std::move(fn));
      } else {
        fn();
      }
    };
    d.post = [this](std::function<void()> fn) {
      if (threads)
        gui::callOnMain(std::move(fn));
      else
        fn();
    };
    d.delay = [this](int, std::function<void()> fn) { delayed.push_back(std::move(fn)); };
    d.listProfiles = [this] { return profiles; };
    d.installHelper = [this]() -> base::Result<void> {
      ++installs;
      if (installError) return base::fail(*installError);
      return base::ok();
    };
    return std::make_unique<gui::ConnectionEditor>(std::move(d));
  }

  ~EditorFixture() {
    std::lock_guard lock(threadsMu);
    for (auto& t : running) t.join();
  }

  void runTasks() {
    while (!tasks.empty()) {
      auto t = std::move(tasks.front());
      tasks.pop_front();
      t();
    }
  }

  std::string storeFile() const {
    std::ifstream in(dir / "connections.json", std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  std::optional<std::string> secret(const std::string& id, std::string_view kind) const {
    auto v = sec->Get({id, std::string(kind)});
    if (!v) return std::nullopt;
    return *v;
  }
  std::optional<vpnconn::Connection> byName(const std::string& name) const {
    for (const auto& c : store->List()) {
      if (c.Name == name) return c;
    }
    return std::nullopt;
  }
  vpnconn::Connection put(vpnconn::Connection c, const vpnconn::Secrets& secrets = {}) {
    if (c.ID.empty()) c.ID = vpnconn::NewID().value();
    EXPECT_TRUE(store->Put(c)) << c.Name;
    for (const auto& [k, v] : secrets) EXPECT_TRUE(sec->Set({c.ID, k}, v));
    return c;
  }
};

// Chooses an option as the user does (the select's "activated" signal).
inline void choose(QComboBox* c, const QString& text) {
  const int i = c->findText(text);
  ASSERT_GE(i, 0) << text.toStdString();
  c->setCurrentIndex(i);
  emit c->activated(i);
}

inline void type(QLineEdit* e, const QString& text) {
  e->setText(text);
  emit e->textEdited(text);
}

// A managed connection of each type that the store accepts.
inline vpnconn::Connection sample(const std::string& type, const std::string& name) {
  vpnconn::Connection c;
  c.Name = name;
  c.Type = type;
  c.Managed = true;
  c.Server = "vpn.example.com";
  if (type == vpnconn::TypeL2TP) c.L2TP = vpnconn::L2TPOptions{"psk", "mschapv2", true};
  if (type == vpnconn::TypeSSTP) c.SSTP = vpnconn::SSTPOptions{"mschapv2"};
  if (type == vpnconn::TypeOpenVPN) {
    vpnconn::OpenVPNOptions o;
    o.Proto = "udp";
    o.TLSMode = "none";
    o.Remotes = {{"vpn.example.com", 1194, "udp"}, {"backup.example.com", 443, "tcp"}};
    c.OpenVPN = o;
  }
  if (type == vpnconn::TypeWireGuard) {
    vpnconn::WireGuardOptions o;
    o.Addresses = {"10.0.0.2/32"};
    o.PeerPublicKey = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
    c.WireGuard = o;
    c.Port = 51820;
  }
  return c;
}

}  // namespace guitest
