/*
 * Tests the parts of provisioning that all platforms share, with fakes at each border. The small
 * rules come first: the mapping from errors to states, the validation and the guard against
 * objects created by others. The tunnel provisioner is then run over a fake helper, and the
 * dispatcher over fake entries, GUI, helper and certificate stores that record who was asked. The
 * last cases cover the dry run and the search for installed programs, with environment variables
 * pointed at temporary folders. ProvisionedAt marks what a definition has created and decides
 * whether an existing object may be changed.
 */
#include "provision/provisioner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "provision/provisioner_internal.h"
#include "provisioner_test_util.h"
#include "support/fake_tunnel_helper.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace provision {
namespace {

using testing::exitStatus;
using testing::FakeRunner;
using testing::fieldsOf;
using testing::imported;
using testing::kApplied;
using testing::managed;
using testsupport::FakeTunnelHelper;
using testsupport::ScopedEnv;
using testsupport::TempDir;

const base::Context kCtx = base::Context::background();

#if defined(_WIN32)
// The variable that leads to the user's folder. A test sets it to a temporary folder so that the
// real OpenVPN profiles are not seen.
constexpr const char* kHomeVar = "USERPROFILE";
#else
constexpr const char* kHomeVar = "HOME";
#endif

// Creates a file with its parent folders. The content does not matter, as the checks look only at
// whether a file is there.
void touch(const std::filesystem::path& p) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

TEST(StateForError, MapsEachKindOfErrorToItsState) {
  struct Row {
    const char* name;
    std::optional<base::Error> err;
    std::string state, detail;
  };
  const base::Error runtime = vpnconn::NewRuntimeError("WireGuard for Windows (x)");
  // Wrapped errors are mixed in on purpose, because the mapping has to look through the added
  // context. For a runtime error the detail is the package name alone. An error of no known kind
  // gives an empty state, which tells the caller to return the error itself.
  const std::vector<Row> rows = {
      {"none", std::nullopt, "provisioned", ""},
      {"runtime", base::wrap("apply", runtime), "needs_runtime", "WireGuard for Windows (x)"},
      {"helper", base::wrap("helper request", vpnconn::ErrHelperRequired), "needs_helper", "install the Telvix helper"},
      {"managed by os", vpnconn::ErrManagedByOS, "managed_by_os", "configure the VPN in the system settings"},
      {"unsupported", base::wrap("x", vpnconn::ErrUnsupported), "unsupported",
       "not supported on this operating system"},
      {"not provisioned", base::wrap("dial", vpnconn::ErrNotProvisioned), "missing", "not present on this system"},
      {"other", base::Error("disk full"), "", ""},
  };
  for (const auto& r : rows) {
    const vpnconn::Inspection got = vpnconn::StateForError(r.err);
    EXPECT_EQ(got.State, r.state) << r.name;
    EXPECT_EQ(got.Detail, r.detail) << r.name;
  }
  EXPECT_EQ(runtime.message(), "required VPN runtime is not installed: WireGuard for Windows (x)");
}

TEST(ValidateForApply, RefusesImportedAndInvalidDefinitions) {
  auto r = validateForApply(imported(std::string(vpnconn::TypeL2TP)));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(vpnconn::ErrImportedReadOnly));

  vpnconn::Connection noServer = managed(std::string(vpnconn::TypeSSTP));
  // The server is the only thing missing from an otherwise valid definition, so the error must
  // name that field and no other.
  noServer.Server.clear();
  r = validateForApply(noServer);
  ASSERT_FALSE(r);
  EXPECT_EQ(fieldsOf(r.error()), std::vector<std::string>{"server"});

  EXPECT_TRUE(validateForApply(managed(std::string(vpnconn::TypeSSTP))));
}

TEST(GuardExisting, RefusesOnlyAnObjectThisDefinitionNeverCreated) {
  vpnconn::Connection fresh = managed(std::string(vpnconn::TypeL2TP));
  vpnconn::Connection applied = fresh;
  applied.ProvisionedAt = kApplied;

  // The object exists and fresh has no ProvisionedAt. The conflict is reported on the field name,
  // because choosing another name is how the user can solve it.
  auto r = guardExisting(true, fresh);
  ASSERT_FALSE(r);
  const auto* fe = r.error().as<vpnconn::FieldErrors>();
  ASSERT_NE(fe, nullptr);
  ASSERT_EQ(fe->errors.size(), 1u);
  EXPECT_EQ(fe->errors[0].Field, "name");
  EXPECT_EQ(fe->errors[0].Msg, vpnconn::ErrNameConflict.message());

  // Either condition alone is harmless: nothing exists yet, or the existing object is the
  // definition's own.
  EXPECT_TRUE(guardExisting(false, fresh));
  EXPECT_TRUE(guardExisting(true, applied));
}

// A tunnel provisioner over a fake helper, with a switchable runtime.
struct TunnelFixture {
  std::shared_ptr<FakeTunnelHelper> helper = std::make_shared<FakeTunnelHelper>();
  std::optional<base::Error> runtimeError;
  // The check captures this and reads runtimeError at each call, so a test can set the error after
  // construction. Copies of tunnels keep pointing to this fixture and must not outlive it; moving
  // or copying the fixture would leave them with the old address.
  TunnelProvisioner tunnels{helper, logging::Logger{}, [this](const vpnconn::Type&) -> base::Result<void> {
                              if (runtimeError) return base::fail(*runtimeError);
                              return base::ok();
                            }};
};

TEST(TunnelProvisioner, InspectChecksRuntimeHelperAndOwnershipInOrder) {
  vpnconn::Connection fresh = managed(std::string(vpnconn::TypeOpenVPN));
  vpnconn::Connection applied = fresh;
  applied.ProvisionedAt = kApplied;
  const vpnconn::Connection foreign = imported(std::string(vpnconn::TypeWireGuard));
  const base::Error wgMissing = vpnconn::NewRuntimeError("WireGuard for Windows (x)");

  struct Row {
    const char* name;
    vpnconn::Connection c;
    bool runtimeMissing;
    bool withHelper;
    std::string status;
    std::optional<base::Error> statusError;
    std::string state, detail;
    bool helperAsked;
  };
  // The first row lacks both runtime and helper, and the runtime must win. The helper is asked for
  // the status only when both are there. A fresh definition that meets an existing tunnel gets
  // needs_update with the conflict text, while an imported one is content with the tunnel being
  // present.
  const std::vector<Row> rows = {
      {"runtime before helper", applied, true, false, "up", {}, "needs_runtime", "WireGuard for Windows (x)", false},
      {"no helper", applied, false, false, "up", {}, "needs_helper", "install the Telvix helper", false},
      {"helper refuses", applied, false, true, "", base::wrap("pipe", vpnconn::ErrHelperRequired), "needs_helper",
       "install the Telvix helper", true},
      {"missing", applied, false, true, "missing", {}, "missing", "no openvpn tunnel with this name", true},
      {"installed", applied, false, true, "down", {}, "provisioned", "openvpn tunnel is installed", true},
      {"never applied", fresh, false, true, "up", {}, "needs_update", vpnconn::ErrNameConflict.message(), true},
      {"imported", foreign, false, true, "up", {}, "provisioned", "imported wireguard tunnel", true},
  };
  for (const auto& r : rows) {
    TunnelFixture f;
    if (r.runtimeMissing) f.runtimeError = wgMissing;
    f.helper->status = r.status;
    f.helper->statusError = r.statusError;
    // With a helper, this is a copy of the fixture's provisioner that still uses f for its runtime
    // check. Without one, a new provisioner gets a null helper and a check of its own that follows
    // the row.
    TunnelProvisioner tunnels = r.withHelper ? f.tunnels : TunnelProvisioner(nullptr, {}, [&](const vpnconn::Type&) {
      return r.runtimeMissing ? base::Result<void>(base::fail(wgMissing)) : base::ok();
    });
    auto got = tunnels.Inspect(kCtx, r.c);
    ASSERT_TRUE(got) << r.name << ": " << got.error().message();
    EXPECT_EQ(got->State, r.state) << r.name;
    EXPECT_EQ(got->Detail, r.detail) << r.name;
    // The fake would record the question, so this shows that the earlier checks really ended the
    // call.
    EXPECT_EQ(f.helper->called("TunnelStatus"), r.helperAsked) << r.name;
  }
}

TEST(TunnelProvisioner, InspectReturnsHelperFailuresThatAreNoState) {
  TunnelFixture f;
  // An unknown failure has no state to stand for it, so Inspect passes it on unchanged, without
  // added text.
  f.helper->statusError = base::Error("broken pipe");
  auto got = f.tunnels.Inspect(kCtx, managed(std::string(vpnconn::TypeOpenVPN)));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "broken pipe");
}

TEST(TunnelProvisioner, ApplyAndRemoveLeaveForeignTunnelsAlone) {
  vpnconn::Connection fresh = managed(std::string(vpnconn::TypeWireGuard));
  vpnconn::Connection applied = fresh;
  applied.ProvisionedAt = kApplied;

  struct Row {
    const char* name;
    bool apply;
    vpnconn::Connection c;
    std::string status;
    bool ok;
    std::vector<std::string> calls;
  };
  // Both operations ask for the status first and act only if the tunnel is their own or absent.
  // Removing a missing tunnel succeeds after the question alone, even for a definition that was
  // never applied, since there is nothing left to do.
  const std::vector<Row> rows = {
      {"apply over foreign tunnel", true, fresh, "up", false, {"TunnelStatus"}},
      {"apply over own tunnel", true, applied, "up", true, {"TunnelStatus", "ApplyTunnel"}},
      {"apply new tunnel", true, fresh, "missing", true, {"TunnelStatus", "ApplyTunnel"}},
      {"remove foreign tunnel", false, fresh, "down", false, {"TunnelStatus"}},
      {"remove own tunnel", false, applied, "down", true, {"TunnelStatus", "RemoveTunnel"}},
      {"remove missing tunnel", false, fresh, "missing", true, {"TunnelStatus"}},
  };
  for (const auto& r : rows) {
    TunnelFixture f;
    f.helper->status = r.status;
    auto got = r.apply ? f.tunnels.Apply(kCtx, r.c, {}) : f.tunnels.Remove(kCtx, r.c);
    EXPECT_EQ(got.has_value(), r.ok) << r.name;
    if (!got) {
      // Both refusals come from the guard, so they name the field the user can change.
      EXPECT_EQ(fieldsOf(got.error()), std::vector<std::string>{"name"}) << r.name;
    }
    EXPECT_EQ(f.helper->calls(), r.calls) << r.name;
  }
}

TEST(TunnelProvisioner, ApplyReportsMissingRuntimeBeforeHelper) {
  TunnelFixture f;
  f.runtimeError = vpnconn::NewRuntimeError("OpenVPN 2.6");
  auto got = f.tunnels.Apply(kCtx, managed(std::string(vpnconn::TypeOpenVPN)), {});
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().as<vpnconn::RuntimeError>(), nullptr);
  // Not even the status may be asked when the runtime is missing.
  EXPECT_TRUE(f.helper->calls().empty());

  // A null runtime check means there is nothing to look for, so the call goes on to the missing
  // helper.
  TunnelProvisioner noHelper(nullptr, {}, nullptr);
  got = noHelper.Apply(kCtx, managed(std::string(vpnconn::TypeOpenVPN)), {});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(vpnconn::ErrHelperRequired));
  // Connect needs the helper as well, and an imported tunnel is no exception.
  EXPECT_TRUE(
      noHelper.Connect(kCtx, imported(std::string(vpnconn::TypeOpenVPN)), {}).error().is(vpnconn::ErrHelperRequired));
}

// Records which part of the platform handled an operation.
class FakeEntries final : public SystemEntries {
 public:
  std::vector<std::string> calls;
  std::optional<base::Error> connectError;

  base::Result<void> Apply(const base::Context&, const vpnconn::Connection&, const vpnconn::Secrets&) override {
    calls.push_back("Apply");
    return base::ok();
  }
  base::Result<void> Remove(const base::Context&, const vpnconn::Connection&) override {
    calls.push_back("Remove");
    return base::ok();
  }
  base::Result<vpnconn::Inspection> Inspect(const base::Context&, const vpnconn::Connection&) override {
    calls.push_back("Inspect");
    return vpnconn::Inspection{"missing", "entries"};
  }
  base::Result<void> Connect(const base::Context&, const vpnconn::Connection&, const vpnconn::Secrets&) override {
    calls.push_back("Connect");
    if (connectError) return base::fail(*connectError);
    return base::ok();
  }
  base::Result<void> Disconnect(const base::Context&, const vpnconn::Connection&) override {
    calls.push_back("Disconnect");
    return base::ok();
  }
};

// Holds the profile names that the GUI is said to know and notes the actions it is asked to run.
// An empty set means that no tunnel belongs to the GUI.
class FakeGui final : public OpenVPNGui {
 public:
  std::set<std::string> profiles;
  std::vector<std::string> actions;
  bool HasProfile(const std::string& name) override { return profiles.count(name) != 0; }
  base::Result<void> Run(const base::Context&, const std::string& action, const vpnconn::Connection&) override {
    actions.push_back(action);
    return base::ok();
  }
};

// Puts the dispatcher over three recording parts. The fixture keeps a shared pointer to each of
// them, so a test can change their answers and read their calls after p has been built. There are
// no certificate stores here.
struct DispatchFixture {
  std::shared_ptr<FakeEntries> entries = std::make_shared<FakeEntries>();
  std::shared_ptr<FakeGui> gui = std::make_shared<FakeGui>();
  std::shared_ptr<FakeTunnelHelper> helper = std::make_shared<FakeTunnelHelper>();
  std::shared_ptr<Provisioner> p = NewDispatchProvisioner({entries, TunnelProvisioner(helper, {}, nullptr), gui});

  // Which part ran: "entries:Op", "gui:action", the helper's calls joined,
  // or "-" when no part was asked.
  std::string handledBy() const {
    if (!entries->calls.empty()) return "entries:" + entries->calls.back();
    if (!gui->actions.empty()) return "gui:" + gui->actions.back();
    std::string out;
    for (const auto& c : helper->calls()) out += (out.empty() ? "helper:" : ",") + c;
    return out.empty() ? "-" : out;
  }
};

TEST(DispatchProvisioner, RoutesEachOperationByType) {
  vpnconn::Connection tunnel = managed(std::string(vpnconn::TypeOpenVPN));
  tunnel.ProvisionedAt = kApplied;
  vpnconn::Connection l2tp = managed(std::string(vpnconn::TypeL2TP));
  const vpnconn::Connection importedL2TP = imported(std::string(vpnconn::TypeL2TP));
  const vpnconn::Connection untyped = imported("");
  vpnconn::Connection untypedManaged = untyped;
  untypedManaged.Managed = true;
  // The server, and the port for the other type below, fill in what a managed definition needs, so
  // that the type is the only thing left to complain about.
  untypedManaged.Server = "vpn.example.com";
  const vpnconn::Connection other = imported("pptp");
  vpnconn::Connection otherManaged = other;
  otherManaged.Managed = true;
  otherManaged.Server = "vpn.example.com";
  otherManaged.Port = 1723;

  using Op = std::function<base::Result<void>(Provisioner&, const vpnconn::Connection&)>;
  const Op apply = [](Provisioner& p, const vpnconn::Connection& c) { return p.Apply(kCtx, c, {}); };
  const Op remove = [](Provisioner& p, const vpnconn::Connection& c) { return p.Remove(kCtx, c); };
  const Op connect = [](Provisioner& p, const vpnconn::Connection& c) { return p.Connect(kCtx, c, {}); };
  const Op disconnect = [](Provisioner& p, const vpnconn::Connection& c) { return p.Disconnect(kCtx, c); };
  // Inspect reports an unsupported type as a state and not as an error. Turning that state into an
  // error lets these rows use the same columns as the others.
  const Op inspect = [](Provisioner& p, const vpnconn::Connection& c) -> base::Result<void> {
    auto r = p.Inspect(kCtx, c);
    if (!r) return base::fail(r.error());
    if (r->State == "unsupported") return base::fail(base::Error(r->Detail));
    return base::ok();
  };

  struct Row {
    const char* name;
    Op op;
    vpnconn::Connection c;
    std::string handledBy;
    std::optional<base::Error> sentinel;  // the error the operation must wrap, if it fails
    std::string text;                     // its exact text when set
  };
  // Tunnels go to the helper, while L2TP and connections without a type go to the system entries.
  // The exceptions are Apply and Remove without a type, which are refused before any part is
  // asked. In that Remove text two blanks follow the colon, because the empty type is printed
  // between them.
  const std::vector<Row> rows = {
      {"apply tunnel", apply, tunnel, "helper:TunnelStatus,ApplyTunnel", {}, ""},
      {"apply l2tp", apply, l2tp, "entries:Apply", {}, ""},
      {"apply imported l2tp", apply, importedL2TP, "-", vpnconn::ErrImportedReadOnly, ""},
      {"apply untyped", apply, untypedManaged, "-", {}, "type: select a supported VPN type"},
      {"apply other type", apply, otherManaged, "-", {}, "type: select a supported VPN type"},
      {"remove tunnel", remove, tunnel, "helper:TunnelStatus,RemoveTunnel", {}, ""},
      {"remove l2tp", remove, l2tp, "entries:Remove", {}, ""},
      {"remove imported l2tp", remove, importedL2TP, "-", vpnconn::ErrImportedReadOnly, ""},
      {"remove untyped", remove, untypedManaged, "-", vpnconn::ErrUnsupported,
       "VPN type is not supported on this operating system:  provisioning is not available"},
      {"remove other type", remove, otherManaged, "-", vpnconn::ErrUnsupported,
       "VPN type is not supported on this operating system: pptp provisioning is not available"},
      {"inspect tunnel", inspect, tunnel, "helper:TunnelStatus", {}, ""},
      {"inspect imported l2tp", inspect, importedL2TP, "entries:Inspect", {}, ""},
      {"inspect untyped", inspect, untyped, "entries:Inspect", {}, ""},
      {"inspect other type", inspect, other, "-", {}, "provisioning for this VPN type is not available"},
      {"connect tunnel", connect, tunnel, "helper:TunnelUp", {}, ""},
      {"connect imported l2tp", connect, importedL2TP, "entries:Connect", {}, ""},
      {"connect untyped", connect, untyped, "entries:Connect", {}, ""},
      {"connect other type", connect, other, "-", vpnconn::ErrUnsupported,
       "VPN type is not supported on this operating system: pptp connections are not available"},
      {"disconnect tunnel", disconnect, tunnel, "helper:TunnelDown", {}, ""},
      {"disconnect l2tp", disconnect, l2tp, "entries:Disconnect", {}, ""},
      {"disconnect untyped", disconnect, untyped, "entries:Disconnect", {}, ""},
      {"disconnect other type", disconnect, other, "-", vpnconn::ErrUnsupported,
       "VPN type is not supported on this operating system: pptp connections are not available"},
  };
  for (const auto& r : rows) {
    // A new fixture for each row keeps the records of one operation from showing up in the next.
    DispatchFixture f;
    // The tunnel has to exist, or Remove would stop after TunnelStatus.
    f.helper->status = "down";
    auto got = r.op(*f.p, r.c);
    EXPECT_EQ(f.handledBy(), r.handledBy) << r.name;
    // A row expects success exactly when it has neither a sentinel nor a text.
    const bool wantError = r.sentinel.has_value() || !r.text.empty();
    ASSERT_EQ(!got.has_value(), wantError) << r.name << (got ? "" : ": " + got.error().message());
    if (!got && r.sentinel) {
      EXPECT_TRUE(got.error().is(*r.sentinel)) << r.name << ": " << got.error().message();
    }
    if (!got && !r.text.empty()) {
      EXPECT_EQ(got.error().message(), r.text) << r.name;
    }
  }
}

TEST(DispatchProvisioner, LeavesImportedOpenVPNGuiProfilesToTheGui) {
  DispatchFixture f;
  // The imported connection below is called Office by default, so it matches this profile.
  f.gui->profiles = {"Office"};
  const vpnconn::Connection gui = imported(std::string(vpnconn::TypeOpenVPN));

  auto state = f.p->Inspect(kCtx, gui);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->State, "provisioned");
  EXPECT_EQ(state->Detail, "imported OpenVPN GUI profile");
  ASSERT_TRUE(f.p->Connect(kCtx, gui, {}));
  ASSERT_TRUE(f.p->Disconnect(kCtx, gui));
  EXPECT_EQ(f.gui->actions, (std::vector<std::string>{"connect", "disconnect"}));
  // The helper is not asked even for the state, although it would be the one to handle an OpenVPN
  // tunnel without a GUI profile.
  EXPECT_TRUE(f.helper->calls().empty());

  // A managed definition of the same name, or a WireGuard one, is the helper's.
  vpnconn::Connection own = managed(std::string(vpnconn::TypeOpenVPN));
  own.ProvisionedAt = kApplied;
  ASSERT_TRUE(f.p->Connect(kCtx, own, {}));
  ASSERT_TRUE(f.p->Connect(kCtx, imported(std::string(vpnconn::TypeWireGuard)), {}));
  EXPECT_EQ(f.helper->calls(), (std::vector<std::string>{"TunnelUp", "TunnelUp"}));
}

TEST(DispatchProvisioner, ConnectNamesAMissingEntry) {
  DispatchFixture f;
  // The part returns the bare error. The dispatcher adds the name after it and keeps the error
  // recognisable.
  f.entries->connectError = vpnconn::ErrNotProvisioned;
  auto got = f.p->Connect(kCtx, imported(std::string(vpnconn::TypeSSTP), "Branch"), {});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(vpnconn::ErrNotProvisioned));
  EXPECT_EQ(got.error().message(), "connection is not provisioned on this system: Branch");
}

TEST(DispatchProvisioner, CertificateStoresAreRefusedNotFaked) {
  DispatchFixture f;
  // The fixture passes no stores. Each certificate call must then fail, because an invented
  // reference would be saved as if the certificate had been imported.
  auto ca = f.p->ImportCACert(kCtx, "pem");
  ASSERT_FALSE(ca);
  EXPECT_TRUE(ca.error().is(vpnconn::ErrUnsupported));
  EXPECT_TRUE(base::contains(ca.error().message(), "certificate stores are not available in this build"));
  EXPECT_FALSE(f.p->ImportCert(kCtx, "p12", "pass", false));
  EXPECT_FALSE(f.p->RemoveCert(kCtx, vpnconn::CertRef{}));
}

// Certificate stores that note each call and answer with a reference.
class FakeStores final : public certstore::Stores {
 public:
  std::vector<std::string> calls;
  base::Result<vpnconn::CertRef> ImportPKCS12(std::string_view pkcs12, std::string_view passphrase,
                                              bool machine) override {
    calls.push_back("pkcs12 " + std::string(pkcs12) + " " + std::string(passphrase) + (machine ? " machine" : ""));
    return vpnconn::CertRef{"CurrentUser\\My", std::string(40, 'A'), "CN=c", {}, true};
  }
  base::Result<vpnconn::CertRef> ImportCACertificate(std::string_view data) override {
    calls.push_back("ca " + std::string(data));
    return vpnconn::CertRef{"CurrentUser\\Root", std::string(40, 'B'), "CN=ca", {}, true};
  }
  base::Result<void> RemoveCertificate(const vpnconn::CertRef& ref) override {
    calls.push_back("remove " + ref.Store);
    return base::ok();
  }
};

TEST(DispatchProvisioner, CertificatesGoToTheStoresAndMachineOnesToTheHelper) {
  auto stores = std::make_shared<FakeStores>();
  auto helper = std::make_shared<FakeTunnelHelper>();
  // The helper is passed twice: inside the tunnel part, and again as the one that handles machine
  // certificates.
  auto p = NewDispatchProvisioner(
      {std::make_shared<FakeEntries>(), TunnelProvisioner(helper, {}, nullptr), nullptr, stores, helper});
  ASSERT_TRUE(p->ImportCert(kCtx, "p12", "pass", false));
  ASSERT_TRUE(p->ImportCACert(kCtx, "pem"));
  // The last argument asks for the machine store. Only this import reaches the helper, and the
  // stores see nothing of it.
  ASSERT_TRUE(p->ImportCert(kCtx, "p12", "pass", true));
  EXPECT_EQ(helper->calls(), (std::vector<std::string>{"ImportMachineCert"}));
  // The store name in the reference decides the way: CurrentUser goes to the stores, LocalMachine
  // to the helper.
  ASSERT_TRUE(p->RemoveCert(kCtx, {"CurrentUser\\Root", std::string(40, 'B'), "", {}, true}));
  EXPECT_EQ(stores->calls, (std::vector<std::string>{"pkcs12 p12 pass", "ca pem", "remove CurrentUser\\Root"}));

  // Machine certificates are removed by the helper, which keeps those it
  // did not import; one the connection does not own is never asked for.
  const vpnconn::CertRef machine{"LocalMachine\\My", std::string(40, 'A'), "", {}, true};
  ASSERT_TRUE(p->RemoveCert(kCtx, machine));
  EXPECT_TRUE(helper->called("RemoveMachineCert " + std::string(40, 'A')));
  // The helper now answers that it left the certificate alone, and the caller has to learn this as
  // ErrCertKept instead of a plain success.
  helper->machineCertKept = true;
  EXPECT_TRUE(p->RemoveCert(kCtx, machine).error().is(certstore::ErrCertKept));
  vpnconn::CertRef notOwned = machine;
  notOwned.Owned = false;
  // Counting the calls before and after proves that the refusal came without asking the helper.
  // The error alone could not show it, as the helper gives the same one.
  const auto asked = helper->calls().size();
  EXPECT_TRUE(p->RemoveCert(kCtx, notOwned).error().is(certstore::ErrCertKept));
  EXPECT_EQ(helper->calls().size(), asked);
  helper->opError = base::Error("access denied");
  EXPECT_EQ(p->RemoveCert(kCtx, machine).error().message(), "access denied");
  // Three calls were recorded before the machine cases began, and the number must not have grown
  // since.
  EXPECT_EQ(stores->calls.size(), 3u) << "the program never touches the machine store itself";

  // The stores are present and only the helper is missing, so a machine certificate must not fall
  // back to the stores.
  auto noHelper = NewDispatchProvisioner(
      {std::make_shared<FakeEntries>(), TunnelProvisioner(nullptr, {}, nullptr), nullptr, stores, nullptr});
  auto refused = noHelper->ImportCert(kCtx, "p12", "pass", true);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(vpnconn::ErrHelperRequired));
  auto notRemoved = noHelper->RemoveCert(kCtx, machine);
  ASSERT_FALSE(notRemoved);
  EXPECT_TRUE(notRemoved.error().is(vpnconn::ErrHelperRequired));
}

TEST(DryRunProvisioner, TouchesNothingAndReportsProvisioned) {
  ProvisionerOptions opts;
  opts.DryRun = true;
  bool ran = false;
  // This runner notes any use, so a single command started by the dry run would be seen at the
  // end.
  opts.Runner = [&](const base::Context&, const std::string&, const std::vector<std::string>&,
                    const base::RunOptions&) {
    ran = true;
    return base::RunOutput{};
  };
  auto p = NewProvisioner(opts);
  const vpnconn::Connection c = managed(std::string(vpnconn::TypeL2TP));
  EXPECT_TRUE(p->Apply(kCtx, c, {}));
  EXPECT_TRUE(p->Connect(kCtx, c, {}));
  EXPECT_TRUE(p->Disconnect(kCtx, c));
  EXPECT_TRUE(p->Remove(kCtx, c));
  // The type is not one the program knows, yet the answer stays provisioned: the dry run does not
  // look at the connection.
  auto state = p->Inspect(kCtx, imported("whatever"));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->State, "provisioned");
  EXPECT_EQ(state->Detail, "dry-run");
  // Even empty data is accepted, as nothing is read. The reference is marked as not owned, since
  // no certificate was imported.
  auto cert = p->ImportCert(kCtx, "", "", true);
  ASSERT_TRUE(cert);
  EXPECT_EQ(cert->Store, "dry-run");
  EXPECT_EQ(cert->Thumbprint, "dry-run");
  EXPECT_EQ(cert->Subject, "dry-run");
  EXPECT_TRUE(cert->NotAfter.isZero());
  EXPECT_FALSE(cert->Owned);
  EXPECT_FALSE(ran);
}

TEST(RuntimeDetection, FindsOnlyRegularFilesUnderProgramFiles) {
  TempDir dir;
  // The Windows checks look for files below this variable, so an empty temporary folder acts as a
  // system without any runtime.
  ScopedEnv pf("ProgramFiles", base::utf8FromPath(dir.path()));

  auto wg = windowsTunnelRuntime(std::string(vpnconn::TypeWireGuard));
  ASSERT_FALSE(wg);
  ASSERT_NE(wg.error().as<vpnconn::RuntimeError>(), nullptr);
  EXPECT_EQ(wg.error().as<vpnconn::RuntimeError>()->Package,
            std::string("WireGuard for Windows (") + WireGuardInstallURL + ")");

  // A folder of that name is not the program.
  std::filesystem::create_directories(dir.path() / "WireGuard" / "wireguard.exe");
  // The path exists now but is a directory, so a check for existence alone would wrongly pass.
  EXPECT_FALSE(windowsTunnelRuntime(std::string(vpnconn::TypeWireGuard)));

  touch(dir.path() / "OpenVPN" / "bin" / "openvpn.exe");
  EXPECT_TRUE(windowsTunnelRuntime(std::string(vpnconn::TypeOpenVPN)));
  // Compared as paths and not as text, so on Windows it does not matter which separator the
  // returned string uses.
  EXPECT_EQ(base::pathFromUTF8(windowsRuntimeFile("OpenVPN", {"bin", "openvpn.exe"})),
            dir.path() / "OpenVPN" / "bin" / "openvpn.exe");
  // L2TP needs no separate program and passes while the folder holds only OpenVPN.
  EXPECT_TRUE(windowsTunnelRuntime(std::string(vpnconn::TypeL2TP)));

  // Without the variable there is no place to search, and the openvpn.exe created above must no
  // longer be found. The message then tells the user which package to get and where.
  ScopedEnv none("ProgramFiles", std::nullopt);
  auto ovpn = windowsTunnelRuntime(std::string(vpnconn::TypeOpenVPN));
  ASSERT_FALSE(ovpn);
  EXPECT_EQ(ovpn.error().message(),
            std::string("required VPN runtime is not installed: OpenVPN 2.6 (") + OpenVPNDownloadURL + ")");
}

TEST(RuntimeDetection, SystemToolDefaultsToCWindows) {
  {
    // The inner scope ends this setting before the next one begins, so the two do not overlap.
    ScopedEnv root("SystemRoot", std::nullopt);
    EXPECT_EQ(systemTool("rasdial.exe"), "C:\\Windows\\System32\\rasdial.exe");
  }
  ScopedEnv root("SystemRoot", "D:\\WINNT");
  EXPECT_EQ(systemTool("rasdial.exe"), "D:\\WINNT\\System32\\rasdial.exe");
}

TEST(OpenVPNGuiProfiles, LooksInTheUserFolderThenProgramFiles) {
  TempDir home, pf;
  ScopedEnv h(kHomeVar, base::utf8FromPath(home.path()));
  ScopedEnv p("ProgramFiles", base::utf8FromPath(pf.path()));
  // One profile lies in the user's folder and the other below Program Files, so each place is
  // tested with a name the other does not have. Shared.ovpn is created as a folder, and it counts
  // all the same.
  touch(home.path() / "OpenVPN" / "config" / "Home.ovpn");
  std::filesystem::create_directories(pf.path() / "OpenVPN" / "config" / "Shared.ovpn");

  EXPECT_TRUE(openVPNGUIConfig("Home"));
  EXPECT_TRUE(openVPNGUIConfig("Shared"));
  EXPECT_FALSE(openVPNGUIConfig("Other"));
  // With ProgramFiles gone only the user's folder is left, which proves where Shared was found.
  ScopedEnv noPf("ProgramFiles", std::nullopt);
  EXPECT_FALSE(openVPNGUIConfig("Shared"));
}

TEST(OpenVPNGuiProfiles, RunsTheGuiWithTheTunnelName) {
  TempDir pf;
  ScopedEnv p("ProgramFiles", base::utf8FromPath(pf.path()));
  FakeRunner runner{testing::kOtherRunsSucceed};
  auto gui = NewOpenVPNGui(runner.runner());
  const vpnconn::Connection c = imported(std::string(vpnconn::TypeOpenVPN), "office-1");

  // No openvpn-gui.exe exists yet, so Run has to fail with a runtime error before it starts
  // anything. That is why only two runs are counted further down.
  auto missing = gui->Run(kCtx, "connect", c);
  ASSERT_FALSE(missing);
  ASSERT_NE(missing.error().as<vpnconn::RuntimeError>(), nullptr);
  EXPECT_EQ(missing.error().as<vpnconn::RuntimeError>()->Package, "OpenVPN GUI (part of OpenVPN 2.6)");

  touch(pf.path() / "OpenVPN" / "bin" / "openvpn-gui.exe");
  ASSERT_TRUE(gui->Run(kCtx, "connect", c));
  // Queued just before the second run, this answer belongs to the disconnect. The error text joins
  // the action, the exit status and the output, and the exit status can still be taken from it.
  runner.answer({"no such config\n", exitStatus(1)});
  auto failed = gui->Run(kCtx, "disconnect", c);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "OpenVPN GUI disconnect: exit status 1 (no such config)");
  EXPECT_NE(failed.error().as<base::ExitStatus>(), nullptr);

  const auto runs = runner.calls();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(base::pathFromUTF8(runs[0].program), pf.path() / "OpenVPN" / "bin" / "openvpn-gui.exe");
  EXPECT_EQ(runs[0].args, (std::vector<std::string>{"--command", "connect", "office-1"}));

  // A name that cannot be a tunnel name never reaches the GUI.
  EXPECT_FALSE(gui->Run(kCtx, "connect", imported(std::string(vpnconn::TypeOpenVPN), "-bad")));
  EXPECT_EQ(runner.calls().size(), 2u);
}

}  // namespace
}  // namespace provision
