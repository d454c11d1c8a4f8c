// Save, Test, Remove and RemoveFromSystem over a real store file, the
// keyring store over an in-memory keyring, and a fake OS that notes what
// the provisioner created. A failed save must leave all three as they were.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <new>
#include <set>
#include <sstream>

#include "base/text.h"
#include "certstore/certstore.h"
#include "connsvc/connsvc.h"
#include "provision/provisioner_internal.h"
#include "support/fake_kv.h"
#include "support/fake_ras_api.h"
#include "support/fake_runner.h"
#include "support/memory_log.h"
#include "support/temp_dir.h"
#include "vpnconn/errors.h"

namespace connsvc {
namespace {

const base::Context kCtx = base::Context::background();
const base::Time kNow{1767225600, 0, 0};      // 2026-01-01T00:00:00Z
const base::Time kEarlier{1735689600, 0, 0};  // 2025-01-01T00:00:00Z

// The OS as the provisioner leaves it: provisioned connections by ID (with
// the definition they were applied from) and certificates by thumbprint.
class FakeOS final : public provision::Provisioner {
 public:
  std::map<std::string, vpnconn::Connection> objects;
  std::map<std::string, vpnconn::Secrets> appliedSecrets;
  std::set<std::string> certs;
  std::optional<base::Error> applyError, removeError, removeCertError, importError, importCAError, connectError;
  std::vector<std::string> calls;
  std::string lastPassphrase;
  bool lastMachine = false;

  base::Result<void> Apply(const base::Context&, const vpnconn::Connection& c, const vpnconn::Secrets& s) override {
    calls.push_back("Apply");
    if (applyError) return base::fail(*applyError);
    objects[c.ID] = c;
    appliedSecrets[c.ID] = s;
    return base::ok();
  }
  base::Result<void> Connect(const base::Context&, const vpnconn::Connection& c, const vpnconn::Secrets& s) override {
    calls.push_back("Connect " + c.Name);
    appliedSecrets["connect"] = s;
    if (connectError) return base::fail(*connectError);
    return base::ok();
  }
  base::Result<void> Disconnect(const base::Context&, const vpnconn::Connection&) override { return base::ok(); }
  base::Result<vpnconn::CertRef> ImportCACert(const base::Context&, const std::string& data) override {
    calls.push_back("ImportCACert");
    if (importCAError) return base::fail(*importCAError);
    return add("CurrentUser\\Root", data);
  }
  base::Result<vpnconn::CertRef> ImportCert(const base::Context&, const std::string& data, const std::string& pass,
                                            bool machine) override {
    calls.push_back("ImportCert");
    lastPassphrase = pass;
    lastMachine = machine;
    if (importError) return base::fail(*importError);
    return add(machine ? "LocalMachine\\My" : "CurrentUser\\My", data);
  }
  base::Result<vpnconn::Inspection> Inspect(const base::Context&, const vpnconn::Connection&) override {
    return vpnconn::Inspection{};
  }
  base::Result<void> Remove(const base::Context&, const vpnconn::Connection& c) override {
    calls.push_back("Remove");
    if (removeError) return base::fail(*removeError);
    objects.erase(c.ID);
    return base::ok();
  }
  base::Result<void> RemoveCert(const base::Context&, const vpnconn::CertRef& ref) override {
    calls.push_back("RemoveCert " + ref.Store);
    if (removeCertError) return base::fail(*removeCertError);
    if (!ref.Owned) return base::fail(certstore::ErrCertKept);
    certs.erase(ref.Thumbprint);
    return base::ok();
  }

 private:
  // A certificate already present comes back not owned, as the stores do.
  vpnconn::CertRef add(const std::string& store, const std::string& data) {
    std::string thumb = data;
    thumb.resize(40, '0');
    const bool owned = certs.insert(thumb).second;
    return vpnconn::CertRef{store, thumb, "CN=" + data, kEarlier, owned};
  }
};

// The real store, whose Put can be made to fail.
class FailingStore final : public connstore::Store {
 public:
  explicit FailingStore(std::shared_ptr<connstore::Store> real) : real_(std::move(real)) {}
  bool failPut = false;
  std::vector<vpnconn::Connection> List() const override { return real_->List(); }
  std::optional<vpnconn::Connection> Get(std::string_view id) const override { return real_->Get(id); }
  base::Result<void> Put(const vpnconn::Connection& c) override {
    if (failPut) return base::fail(std::string("write connection store: disk full"));
    return real_->Put(c);
  }
  base::Result<void> Delete(std::string_view id) override { return real_->Delete(id); }

 private:
  std::shared_ptr<connstore::Store> real_;
};

struct Fixture {
  testsupport::TempDir dir;
  std::shared_ptr<testsupport::MemoryKv> kv = std::make_shared<testsupport::MemoryKv>();
  std::shared_ptr<secret::Store> sec = std::make_shared<secret::KeyringStore>(kv);
  std::shared_ptr<FailingStore> store =
      std::make_shared<FailingStore>(connstore::OpenStore((dir / "connections.json").string(), sec).value());
  std::shared_ptr<FakeOS> os = std::make_shared<FakeOS>();
  ConnectionService svc{store, sec, os, [] { return kNow; }};

  std::string storeFile() const {
    std::ifstream in(dir / "connections.json", std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  std::string secretOf(const std::string& id, const std::string& kind) const {
    auto v = sec->Get({id, kind});
    return v ? *v : "<none>";
  }
};

vpnconn::Connection l2tp(std::string id = "") {
  vpnconn::Connection c;
  c.ID = std::move(id);
  c.Name = "Office";
  c.Type = "l2tp";
  c.Managed = true;
  c.Server = "vpn.example.com";
  c.L2TP = vpnconn::L2TPOptions{"psk", "mschapv2", true};
  return c;
}

std::shared_ptr<CertUpload> upload(std::string data, std::string pass = "") {
  return std::make_shared<CertUpload>(CertUpload{std::move(data), std::move(pass)});
}

TEST(Save, StoresSecretsCertificatesAndTheProvisionedConnection) {
  Fixture f;
  auto cert = upload("client", "pfx pass");
  auto saved = f.svc.Save(kCtx, {l2tp(), {{"password", "pw"}, {"psk", ""}}, cert, upload("ca"), true});
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->ID.size(), 32u);
  EXPECT_EQ(saved->ProvisionedAt, kNow);
  ASSERT_TRUE(saved->Cert && saved->CACert);
  EXPECT_TRUE(saved->Cert->Owned);
  EXPECT_EQ(saved->CACert->Store, "CurrentUser\\Root");
  EXPECT_EQ(f.os->lastPassphrase, "pfx pass");
  EXPECT_TRUE(cert->Passphrase.empty()) << "the passphrase is cleared once Windows has it";
  EXPECT_FALSE(f.os->lastMachine);
  EXPECT_EQ(f.store->Get(saved->ID), saved.value());
  EXPECT_EQ(f.secretOf(saved->ID, "password"), "pw");
  EXPECT_EQ(f.secretOf(saved->ID, "psk"), "<none>") << "empty values are not written";
  EXPECT_EQ(f.os->appliedSecrets.at(saved->ID), (vpnconn::Secrets{{"password", "pw"}, {"psk", ""}}));
}

TEST(Save, WithoutApplyTheOSIsUntouchedAndTheTimeKept) {
  Fixture f;
  vpnconn::Connection c = l2tp();
  c.ProvisionedAt = kEarlier;
  auto saved = f.svc.Save(kCtx, {c, {}, nullptr, nullptr, false});
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->ProvisionedAt, kEarlier);
  EXPECT_TRUE(f.os->calls.empty());
}

TEST(Save, MachineCertificateForL2TPWithCertificateAuthentication) {
  Fixture f;
  vpnconn::Connection c = l2tp();
  c.L2TP->MachineAuth = "cert";
  ASSERT_TRUE(f.svc.Save(kCtx, {c, {}, upload("machine"), nullptr, false}));
  EXPECT_TRUE(f.os->lastMachine);
}

TEST(Save, CertificatesByType) {
  Fixture f;
  vpnconn::Connection wg;
  wg.Name = "Tunnel";
  wg.Type = "wireguard";
  auto r = f.svc.Save(kCtx, {wg, {}, nullptr, upload("ca"), false});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "certificate: WireGuard does not use certificates");

  // OpenVPN keeps its certificates as secrets, never in the OS stores.
  vpnconn::Connection ovpn;
  ovpn.Name = "Tunnel";
  ovpn.Type = "openvpn";
  auto p12 = f.svc.Save(kCtx, {ovpn, {}, upload("\x30\x82 binary", "pass"), nullptr, false});
  ASSERT_FALSE(p12);
  EXPECT_EQ(p12.error().message(),
            "certificate: OpenVPN needs a PEM file with the client certificate and its private key");
  auto ca = f.svc.Save(kCtx, {ovpn, {}, nullptr, upload("no pem"), false});
  ASSERT_FALSE(ca);
  EXPECT_EQ(ca.error().message(), "caCertificate: no PEM certificate found");
  EXPECT_TRUE(f.os->calls.empty());
}

// A connection saved once before (password "old", never provisioned), then
// saved again with new secrets, certificates and provisioning, failing at
// one step. Nothing of the failed save may stay.
TEST(Save, AFailureAtAnyStepLeavesNothingBehind) {
  struct Case {
    const char* step;
    void (*arrange)(Fixture&);
  };
  const Case cases[] = {
      {"certificate import", [](Fixture& f) { f.os->importCAError = base::Error("not a certificate"); }},
      {"keyring write", [](Fixture& f) { f.kv->failSetAt(2); }},
      {"provisioning", [](Fixture& f) { f.os->applyError = base::Error("RAS error 623"); }},
      {"store write", [](Fixture& f) { f.store->failPut = true; }},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto first = f.svc.Save(kCtx, {l2tp(), {{"password", "old"}}, nullptr, nullptr, false});
    ASSERT_TRUE(first) << c.step;
    const std::string fileBefore = f.storeFile();
    const auto keyringBefore = f.kv->entries();

    c.arrange(f);
    vpnconn::Connection changed = *first;
    changed.Server = "vpn2.example.com";
    auto r =
        f.svc.Save(kCtx, {changed, {{"password", "new"}, {"psk", "shared"}}, upload("client"), upload("ca"), true});
    ASSERT_FALSE(r) << c.step;
    EXPECT_TRUE(f.os->objects.empty()) << c.step << ": no OS object";
    EXPECT_TRUE(f.os->certs.empty()) << c.step << ": no certificate";
    EXPECT_EQ(f.kv->entries(), keyringBefore) << c.step << ": keyring as before";
    EXPECT_EQ(f.storeFile(), fileBefore) << c.step << ": store file as before";
    EXPECT_EQ(f.store->Get(first->ID), first.value()) << c.step;
  }
}

TEST(Save, AFailedStoreWriteAfterReprovisioningPutsTheOldDefinitionBack) {
  Fixture f;
  auto first = f.svc.Save(kCtx, {l2tp(), {{"password", "old"}}, nullptr, nullptr, true});
  ASSERT_TRUE(first);
  f.store->failPut = true;
  vpnconn::Connection changed = *first;
  changed.Server = "vpn2.example.com";
  ASSERT_FALSE(f.svc.Save(kCtx, {changed, {{"password", "new"}}, nullptr, nullptr, true}));
  EXPECT_EQ(std::count(f.os->calls.begin(), f.os->calls.end(), "Remove"), 0) << "nothing is removed";
  ASSERT_EQ(f.os->objects.count(first->ID), 1u);
  EXPECT_EQ(f.os->objects.at(first->ID).Server, "vpn.example.com");
  EXPECT_EQ(f.os->appliedSecrets.at(first->ID).at("password"), "old");
  EXPECT_EQ(f.secretOf(first->ID, "password"), "old");
}

TEST(Save, CertificatesThatWereThereStayAfterAFailure) {
  Fixture f;
  f.os->certs.insert(std::string("client").append(34, '0'));
  f.os->applyError = base::Error("failed");
  ASSERT_FALSE(f.svc.Save(kCtx, {l2tp(), {}, upload("client"), nullptr, true}));
  EXPECT_EQ(f.os->certs.size(), 1u);
}

TEST(Save, ImportFailuresReachTheEditorAsFieldsOrStates) {
  Fixture f;
  f.os->importError = base::wrap("import", vpnconn::ErrHelperRequired);
  auto helper = f.svc.Save(kCtx, {l2tp(), {}, upload("client"), upload("ca"), false});
  ASSERT_FALSE(helper);
  EXPECT_TRUE(helper.error().is(vpnconn::ErrHelperRequired));
  EXPECT_EQ(std::count(f.os->calls.begin(), f.os->calls.end(), "ImportCACert"), 0) << "stops before the CA";

  f.os->importError = base::Error("open certificate store CurrentUser\\My: denied");
  auto hidden = f.svc.Save(kCtx, {l2tp(), {}, upload("client"), nullptr, false});
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error().message(), "certificate: could not be imported (check the file and passphrase)");

  vpnconn::Connection invalid = l2tp();
  invalid.Server = "";
  auto v = f.svc.Save(kCtx, {invalid, {}, nullptr, nullptr, false});
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "server: is required for a managed connection");
}

TEST(TestConnection, OverlaysGivenSecretsOnStoredOnes) {
  Fixture f;
  auto saved = f.svc.Save(kCtx, {l2tp(), {{"password", "old"}, {"psk", "stored"}}, nullptr, nullptr, false});
  ASSERT_TRUE(saved);
  f.os->calls.clear();
  ASSERT_TRUE(f.svc.Test(kCtx, *saved, {{"password", "typed"}}));
  EXPECT_EQ(f.os->appliedSecrets.at("connect"), (vpnconn::Secrets{{"password", "typed"}, {"psk", "stored"}}));
  EXPECT_EQ(f.os->calls, (std::vector<std::string>{"Connect Office"}));
  f.kv->failGets(true);
  EXPECT_TRUE(base::startsWith(f.svc.Test(kCtx, *saved, {}).error().message(), "read stored secrets: "));
}

TEST(Remove, DeletesTheDefinitionEvenWhenTheOSEntryIsGone) {
  Fixture f;
  auto saved = f.svc.Save(kCtx, {l2tp(), {{"password", "pw"}}, upload("client"), upload("ca"), true});
  ASSERT_TRUE(saved);
  vpnconn::Connection c = *saved;
  c.CACert->Owned = false;  // a CA that was trusted before Telvix
  f.os->objects.clear();
  f.os->removeError = base::wrap("remove", vpnconn::ErrNotProvisioned);
  ASSERT_TRUE(f.svc.Remove(kCtx, c, true, true));
  EXPECT_FALSE(f.store->Get(c.ID));
  EXPECT_EQ(f.secretOf(c.ID, "password"), "<none>");
  EXPECT_EQ(f.os->certs.size(), 1u) << "the CA not owned is never removed";
  EXPECT_EQ(std::count(f.os->calls.begin(), f.os->calls.end(), "RemoveCert CurrentUser\\Root"), 0);

  auto other = f.svc.Save(kCtx, {l2tp(), {}, nullptr, nullptr, true});
  ASSERT_TRUE(other);
  f.os->removeError = base::Error("RAS error 5");
  EXPECT_EQ(f.svc.Remove(kCtx, *other, true, false).error().message(), "RAS error 5");
  EXPECT_TRUE(f.store->Get(other->ID)) << "kept when the OS object could not be removed";
  f.os->removeError.reset();
  f.os->removeCertError = certstore::ErrCertKept;
  vpnconn::Connection kept = *other;
  kept.Cert = vpnconn::CertRef{"CurrentUser\\My", std::string(40, 'A'), "", {}, true};
  EXPECT_TRUE(f.svc.Remove(kCtx, kept, false, true)) << "a kept certificate is a normal outcome";
}

TEST(RemoveFromSystem, ClearsTheProvisionedTimeAndKeepsTheDefinition) {
  Fixture f;
  auto saved = f.svc.Save(kCtx, {l2tp(), {}, nullptr, nullptr, true});
  ASSERT_TRUE(saved);
  f.os->removeError = vpnconn::ErrNotProvisioned;
  auto updated = f.svc.RemoveFromSystem(kCtx, *saved);
  ASSERT_TRUE(updated);
  EXPECT_TRUE(updated->ProvisionedAt.isZero());
  EXPECT_TRUE(f.store->Get(saved->ID)->ProvisionedAt.isZero());

  vpnconn::Connection unsaved = l2tp("0123456789abcdef0123456789abcdef");
  f.os->removeError.reset();
  ASSERT_TRUE(f.svc.RemoveFromSystem(kCtx, unsaved));
  EXPECT_FALSE(f.store->Get(unsaved.ID)) << "not stored by removing it";
  f.os->removeError = base::Error("access denied");
  EXPECT_FALSE(f.svc.RemoveFromSystem(kCtx, *saved));
}

// Tunnels of the helper by name, as its folders are: what each was applied
// from and whether it runs.
class NamedTunnels final : public vpnconn::TunnelHelper {
 public:
  struct Tunnel {
    vpnconn::Connection applied;
    bool running = false;
  };
  std::map<std::string, Tunnel> tunnels;
  std::map<std::string, base::Error> removeErrors;  // by name

  base::Result<void> ApplyTunnel(const base::Context&, const vpnconn::Connection& c, const vpnconn::Secrets&) override {
    tunnels[c.Name].applied = c;
    return base::ok();
  }
  // Machine certificates by thumbprint; an import adds one the store did
  // not hold (owned), as the helper's store does.
  std::set<std::string> machineCerts;
  base::Result<vpnconn::CertRef> ImportMachineCert(const base::Context&, const std::string&,
                                                   const std::string&) override {
    const std::string thumb(40, 'C');
    const bool added = machineCerts.insert(thumb).second;
    return vpnconn::CertRef{"LocalMachine\\My", thumb, "CN=machine", kEarlier, added};
  }
  base::Result<bool> RemoveMachineCert(const base::Context&, const vpnconn::CertRef& ref) override {
    machineCerts.erase(ref.Thumbprint);
    return true;
  }
  // As the helper does: a running tunnel is taken down before its files go.
  base::Result<void> RemoveTunnel(const base::Context&, const vpnconn::Connection& c) override {
    if (auto it = tunnels.find(c.Name); it != tunnels.end()) it->second.running = false;
    if (auto e = removeErrors.find(c.Name); e != removeErrors.end()) return base::fail(e->second);
    tunnels.erase(c.Name);
    return base::ok();
  }
  base::Result<void> TunnelDown(const base::Context&, const vpnconn::Connection& c) override {
    if (auto it = tunnels.find(c.Name); it != tunnels.end()) it->second.running = false;
    return base::ok();
  }
  base::Result<std::vector<netlock::Endpoint>> TunnelEndpoints(const base::Context&,
                                                               const vpnconn::Connection&) override {
    return std::vector<netlock::Endpoint>{};
  }
  base::Result<vpnconn::TunnelState> TunnelStatus(const base::Context&, const vpnconn::Connection& c) override {
    auto it = tunnels.find(c.Name);
    if (it == tunnels.end()) return vpnconn::TunnelState(vpnconn::TunnelStateMissing);
    return vpnconn::TunnelState(it->second.running ? "up" : "down");
  }
  base::Result<void> TunnelUp(const base::Context&, const vpnconn::Connection& c) override {
    tunnels.at(c.Name).running = true;
    return base::ok();
  }
};

// The service over the platform provisioner, with Windows VPN entries in a
// fake RAS phonebook and tunnels in a fake helper, both named as on the OS.
struct SystemFixture {
  testsupport::TempDir dir;
  std::shared_ptr<testsupport::MemoryKv> kv = std::make_shared<testsupport::MemoryKv>();
  std::shared_ptr<secret::Store> sec = std::make_shared<secret::KeyringStore>(kv);
  std::shared_ptr<FailingStore> store =
      std::make_shared<FailingStore>(connstore::OpenStore((dir / "connections.json").string(), sec).value());
  std::shared_ptr<testsupport::FakeRasApi> ras = std::make_shared<testsupport::FakeRasApi>();
  std::shared_ptr<ras::RasPhonebook> pb = std::make_shared<ras::RasPhonebook>(ras, "");
  std::shared_ptr<NamedTunnels> helper = std::make_shared<NamedTunnels>();
  testsupport::FakeRunner runner{testsupport::FakeRunner::Otherwise::Succeed};
  std::shared_ptr<testsupport::MemoryLog> log = std::make_shared<testsupport::MemoryLog>();
  std::shared_ptr<provision::Provisioner> prov = provision::NewDispatchProvisioner(
      {provision::NewRasEntries(pb, runner.runner(), testsupport::memoryLogger(log)),
       provision::TunnelProvisioner(helper, testsupport::memoryLogger(log), nullptr), nullptr, nullptr, helper});
  ConnectionService svc{store, sec, prov, [] { return kNow; }};

  // The names of the OS objects of both kinds, sorted.
  std::vector<std::string> osNames() const {
    std::vector<std::string> out;
    for (const auto& [name, entry] : ras->entries) out.push_back(base::utf8FromUTF16(name));
    for (const auto& [name, tunnel] : helper->tunnels) out.push_back(name);
    std::sort(out.begin(), out.end());
    return out;
  }
  // The server the OS object of this name was made with.
  std::string serverOf(const std::string& name) const {
    if (auto it = helper->tunnels.find(name); it != helper->tunnels.end()) return it->second.applied.Server;
    auto e = pb->GetEntry(name);
    return e && e->Exists ? e->Spec.Server : "<none>";
  }
  bool hungUp(const std::string& name) const {
    for (const auto& c : runner.calls()) {
      if (base::endsWith(c.program, "rasdial.exe") && !c.args.empty() && c.args[0] == name &&
          std::find(c.args.begin(), c.args.end(), "/disconnect") != c.args.end())
        return true;
    }
    return false;
  }
};

vpnconn::Connection ofType(const std::string& type) {
  if (type == "l2tp") return l2tp();
  vpnconn::Connection c;
  c.Name = "Office";
  c.Type = type;
  c.Managed = true;
  c.Server = "vpn.example.com";
  c.WireGuard = vpnconn::WireGuardOptions{};
  c.WireGuard->Addresses = {"10.0.0.2/32"};
  c.WireGuard->PeerPublicKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  return c;
}

// "Office", provisioned and, for a tunnel, running; then renamed "Home" with
// a new server.
struct Renamed {
  vpnconn::Connection first;
  vpnconn::Connection changed;
};
Renamed provisionThenRename(SystemFixture& f, const std::string& type) {
  const vpnconn::Secrets secrets = type == "l2tp" ? vpnconn::Secrets{{"psk", "shared"}}
                                                  : vpnconn::Secrets{{"wg_private", std::string(43, 'B') + "="}};
  auto first = f.svc.Save(kCtx, {ofType(type), secrets, nullptr, nullptr, true});
  EXPECT_TRUE(first) << first.error().message();
  if (auto it = f.helper->tunnels.find("Office"); it != f.helper->tunnels.end()) it->second.running = true;
  vpnconn::Connection changed = *first;
  changed.Name = "Home";
  changed.Server = "vpn2.example.com";
  return {*first, changed};
}

// A renamed connection keeps one OS object, under its new name: Apply makes
// it from the new settings; a save without Apply moves the object with the
// settings it had (they wait for Apply), so the connection still connects
// by its name. What ran under the old name is taken down.
TEST(Rename, TheOSObjectMovesToTheNewName) {
  for (const std::string type : {"l2tp", "wireguard"}) {
    for (const bool apply : {true, false}) {
      const std::string label = type + (apply ? " with Apply" : " without Apply");
      SystemFixture f;
      auto [first, changed] = provisionThenRename(f, type);
      auto saved = f.svc.Save(kCtx, {changed, {}, nullptr, nullptr, apply});
      ASSERT_TRUE(saved) << label << ": " << saved.error().message();
      EXPECT_EQ(f.osNames(), std::vector<std::string>{"Home"}) << label;
      EXPECT_EQ(f.serverOf("Home"), apply ? "vpn2.example.com" : "vpn.example.com") << label;
      EXPECT_FALSE(saved->ProvisionedAt.isZero()) << label;
      EXPECT_EQ(f.store->Get(first.ID)->Name, "Home") << label;
      if (type == "l2tp") {
        EXPECT_TRUE(f.hungUp("Office")) << label << ": the old entry's connection is hung up";
      } else {
        EXPECT_FALSE(f.helper->tunnels.at("Home").running) << label;
      }
    }
  }
}

TEST(Rename, ASaveThatFailsLeavesTheObjectUnderTheOldName) {
  struct Case {
    const char* what;
    std::string type;
    bool apply;
    void (*arrange)(SystemFixture&);
    const char* message;  // of the failed save
  };
  const Case cases[] = {
      {"old entry cannot be removed", "l2tp", true, [](SystemFixture& f) { f.ras->deleteScript = {5}; },
       "remove Office (the old name) from the system: "},
      {"old tunnel cannot be removed", "wireguard", true,
       [](SystemFixture& f) { f.helper->removeErrors.emplace("Office", base::Error("access denied")); },
       "remove Office (the old name) from the system: access denied"},
      {"old tunnel cannot be removed, no Apply", "wireguard", false,
       [](SystemFixture& f) { f.helper->removeErrors.emplace("Office", base::Error("access denied")); },
       "remove Office (the old name) from the system: access denied"},
      {"store write fails", "l2tp", true, [](SystemFixture& f) { f.store->failPut = true; },
       "write connection store: disk full"},
      {"store write fails, tunnel", "wireguard", false, [](SystemFixture& f) { f.store->failPut = true; },
       "write connection store: disk full"},
  };
  for (const auto& c : cases) {
    SystemFixture f;
    auto [first, changed] = provisionThenRename(f, c.type);
    c.arrange(f);
    auto r = f.svc.Save(kCtx, {changed, {}, nullptr, nullptr, c.apply});
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(base::startsWith(r.error().message(), c.message)) << c.what << ": " << r.error().message();
    EXPECT_EQ(f.osNames(), std::vector<std::string>{"Office"}) << c.what << ": nothing under the new name";
    EXPECT_EQ(f.serverOf("Office"), "vpn.example.com") << c.what;
    EXPECT_EQ(f.store->Get(first.ID), first) << c.what;
    if (base::startsWith(c.message, "remove")) {
      EXPECT_EQ(
          f.log->count(c.type == "l2tp" ? "could not remove Windows VPN entry" : "could not remove helper tunnel"), 1)
          << c.what << ": " << f.log->text();
    }
  }
}

// A type served by the same kind of OS object (L2TP to SSTP: a Windows VPN
// entry) changes the object in place; one served by another kind (a
// helper tunnel) replaces it, at once with Apply, and without Apply the old
// object goes and the connection waits for Apply, not provisioned.
TEST(Rename, ANewTypeKeepsOrReplacesTheObject) {
  struct Case {
    const char* what;
    std::string type;
    bool apply;
    std::vector<std::string> entries, tunnels;
    bool provisioned;
  };
  const Case cases[] = {
      {"SSTP with Apply", "sstp", true, {"Office"}, {}, true},
      {"WireGuard with Apply", "wireguard", true, {}, {"Office"}, true},
      {"WireGuard without Apply", "wireguard", false, {}, {}, false},
  };
  for (const auto& c : cases) {
    SystemFixture f;
    auto first = f.svc.Save(kCtx, {l2tp(), {{"psk", "shared"}}, nullptr, nullptr, true});
    ASSERT_TRUE(first) << c.what << ": " << first.error().message();
    vpnconn::Connection changed = ofType(c.type);
    changed.ID = first->ID;
    changed.ProvisionedAt = first->ProvisionedAt;
    changed.Server = "vpn2.example.com";
    if (c.type == "sstp") {
      changed.WireGuard.reset();
      changed.SSTP = vpnconn::SSTPOptions{"mschapv2"};
    }
    auto saved = f.svc.Save(kCtx, {changed, {{"wg_private", std::string(43, 'B') + "="}}, nullptr, nullptr, c.apply});
    ASSERT_TRUE(saved) << c.what << ": " << saved.error().message();
    std::vector<std::string> entries, tunnels;
    for (const auto& [name, entry] : f.ras->entries) entries.push_back(base::utf8FromUTF16(name));
    for (const auto& [name, tunnel] : f.helper->tunnels) tunnels.push_back(name);
    EXPECT_EQ(entries, c.entries) << c.what;
    EXPECT_EQ(tunnels, c.tunnels) << c.what;
    EXPECT_EQ(!saved->ProvisionedAt.isZero(), c.provisioned) << c.what;
    if (c.apply) {
      EXPECT_EQ(f.serverOf("Office"), "vpn2.example.com") << c.what;
    }
  }
}

// Renaming onto the name of an object Telvix did not make (or made for
// another connection) never takes it over.
TEST(Rename, TheNewNameMayNotHoldAnObjectOfAnotherOwner) {
  for (const bool apply : {true, false}) {
    SystemFixture f;
    auto [first, changed] = provisionThenRename(f, "l2tp");
    vpnconn::Connection foreign = l2tp();
    foreign.Name = "Home";
    foreign.Server = "other.example.com";
    ASSERT_TRUE(f.pb->SetEntry("Home", ras::BuildRASEntry(foreign).value()));
    auto r = f.svc.Save(kCtx, {changed, {}, nullptr, nullptr, apply});
    ASSERT_FALSE(r) << apply;
    EXPECT_NE(r.error().message().find(vpnconn::ErrNameConflict.message()), std::string::npos) << r.error().message();
    EXPECT_EQ(f.osNames(), (std::vector<std::string>{"Home", "Office"})) << apply;
    EXPECT_EQ(f.serverOf("Home"), "other.example.com") << apply;
    EXPECT_EQ(f.serverOf("Office"), "vpn.example.com") << apply;
    EXPECT_EQ(f.store->Get(first.ID), first) << apply;
  }
}

// A save that fails after the helper imported a machine certificate for it
// takes the certificate out of the machine store again.
TEST(Save, AFailedSaveRemovesTheMachineCertificateItImported) {
  struct Case {
    const char* step;
    void (*arrange)(SystemFixture&);
  };
  const Case cases[] = {
      {"provisioning", [](SystemFixture& f) { f.ras->setScript = {5}; }},
      {"store write", [](SystemFixture& f) { f.store->failPut = true; }},
  };
  for (const auto& c : cases) {
    SystemFixture f;
    c.arrange(f);
    vpnconn::Connection conn = l2tp();
    conn.L2TP->MachineAuth = "cert";
    ASSERT_FALSE(f.svc.Save(kCtx, {conn, {}, upload("machine"), nullptr, true})) << c.step;
    EXPECT_TRUE(f.helper->machineCerts.empty()) << c.step;
    EXPECT_TRUE(f.ras->entries.empty()) << c.step;
  }
}

// Values short enough to live inside the object itself show what its
// destructor leaves behind in storage the test owns (a longer value sits in
// freed memory, which the test may not read). Every copy the editor makes
// goes the same way.
TEST(CertUpload, EveryCopyWipesItsKeyAndPassphraseWhenItGoes) {
  const std::string key = "KEYBYTES-0123";
  const std::string pass = "PASSWORD-4567";
  alignas(CertUpload) unsigned char storage[sizeof(CertUpload)];
  const std::string_view bytes(reinterpret_cast<const char*>(storage), sizeof storage);
  const CertUpload staged{key, pass};
  auto* copy = new (storage) CertUpload(staged);
  ASSERT_NE(bytes.find(key), std::string_view::npos) << "the value is not kept inside the object";
  ASSERT_NE(bytes.find(pass), std::string_view::npos);
  copy->~CertUpload();
  EXPECT_EQ(bytes.find(key), std::string_view::npos);
  EXPECT_EQ(bytes.find(pass), std::string_view::npos);
  EXPECT_EQ(staged.Data, key) << "the original stays usable";
}

}  // namespace
}  // namespace connsvc
