#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"
#include "logging/logger.h"
#include "netlock/endpoint.h"
#include "vpnconn/connection.h"

namespace vpnconn {

// Sentinel errors of the provisioning layer, tested by identity.
extern const base::Error ErrUnsupported;
extern const base::Error ErrManagedByOS;
extern const base::Error ErrHelperRequired;
extern const base::Error ErrImportedReadOnly;
extern const base::Error ErrNotProvisioned;
extern const base::Error ErrNameConflict;

// Attached to the error of a VPN runtime (OpenVPN, WireGuard) that is not
// installed; Package says what to install. The error's text is
// "required VPN runtime is not installed: " + Package.
struct RuntimeError {
  std::string Package;
};
base::Error NewRuntimeError(std::string package);

// What Inspect reports: how far the OS matches a definition.
struct Inspection {
  ProvisionState State;
  std::string Detail;
};

// Tunnel operations served by the privileged helper.
class TunnelHelper {
 public:
  virtual ~TunnelHelper() = default;
  virtual base::Result<void> ApplyTunnel(const base::Context& ctx, const Connection& c, const Secrets& s) = 0;
  virtual base::Result<CertRef> ImportMachineCert(const base::Context& ctx, const std::string& pkcs12,
                                                  const std::string& passphrase) = 0;
  virtual base::Result<void> RemoveTunnel(const base::Context& ctx, const Connection& c) = 0;
  virtual base::Result<void> TunnelDown(const base::Context& ctx, const Connection& c) = 0;
  virtual base::Result<std::vector<netlock::Endpoint>> TunnelEndpoints(const base::Context& ctx,
                                                                       const Connection& c) = 0;
  virtual base::Result<TunnelState> TunnelStatus(const base::Context& ctx, const Connection& c) = 0;
  virtual base::Result<void> TunnelUp(const base::Context& ctx, const Connection& c) = 0;
};

// Turns definitions into OS objects, reports how far the OS matches them,
// and connects or disconnects them.
class Provisioner {
 public:
  virtual ~Provisioner() = default;
  virtual base::Result<void> Apply(const base::Context& ctx, const Connection& c, const Secrets& s) = 0;
  virtual base::Result<void> Connect(const base::Context& ctx, const Connection& c, const Secrets& s) = 0;
  virtual base::Result<void> Disconnect(const base::Context& ctx, const Connection& c) = 0;
  virtual base::Result<CertRef> ImportCACert(const base::Context& ctx, const std::string& certificate) = 0;
  virtual base::Result<CertRef> ImportCert(const base::Context& ctx, const std::string& pkcs12,
                                           const std::string& passphrase, bool machine) = 0;
  virtual base::Result<Inspection> Inspect(const base::Context& ctx, const Connection& c) = 0;
  virtual base::Result<void> Remove(const base::Context& ctx, const Connection& c) = 0;
  virtual base::Result<void> RemoveCert(const base::Context& ctx, const CertRef& ref) = 0;
};

// Runs a program and returns its combined output. Standard input carries
// what must never appear in the arguments (a password), see base::RunOptions.
using CommandRunner =
    std::function<base::RunOutput(const base::Context&, const std::string& program,
                                  const std::vector<std::string>& args, const base::RunOptions& opts)>;

// The runner that starts real programs (base::runProcess): never through a
// shell, with a hidden window, ended with the context.
CommandRunner ExecRunner();

// Maps an error to the state Inspect reports for it: no error is
// "provisioned"; a missing runtime, helper, OS ownership, unsupported type
// and missing object have their own states; anything else gives an empty
// state (a real failure, not a state).
Inspection StateForError(const std::optional<base::Error>& err);

struct ProvisionerOptions {
  std::shared_ptr<TunnelHelper> Helper;  // may be absent
  logging::Logger Logger;                // default: discards everything
  bool DryRun = false;
  CommandRunner Runner;   // default: ExecRunner()
  std::string Phonebook;  // empty: the system's default phonebook
  std::string CertDir;
  base::Duration ProfileWait{};  // 0 or less: 10 minutes
};

// With DryRun, a provisioner that only reports; otherwise the platform's.
std::shared_ptr<Provisioner> NewProvisioner(ProvisionerOptions opts);

// The provisioner that changes nothing: every change succeeds, every
// connection reports "provisioned" with detail "dry-run".
std::shared_ptr<Provisioner> NewDryRunProvisioner();

}  // namespace vpnconn
