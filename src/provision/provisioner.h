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
#include "vpnconn/errors.h"
#include "vpnconn/tunnel_helper.h"

namespace provision {

// Turns definitions into OS objects, reports how far the OS matches them,
// and connects or disconnects them.
class Provisioner {
 public:
  virtual ~Provisioner() = default;
  virtual base::Result<void> Apply(const base::Context& ctx, const vpnconn::Connection& c,
                                   const vpnconn::Secrets& s) = 0;
  virtual base::Result<void> Connect(const base::Context& ctx, const vpnconn::Connection& c,
                                     const vpnconn::Secrets& s) = 0;
  virtual base::Result<void> Disconnect(const base::Context& ctx, const vpnconn::Connection& c) = 0;
  virtual base::Result<vpnconn::CertRef> ImportCACert(const base::Context& ctx, const std::string& certificate) = 0;
  virtual base::Result<vpnconn::CertRef> ImportCert(const base::Context& ctx, const std::string& pkcs12,
                                                    const std::string& passphrase, bool machine) = 0;
  virtual base::Result<vpnconn::Inspection> Inspect(const base::Context& ctx, const vpnconn::Connection& c) = 0;
  virtual base::Result<void> Remove(const base::Context& ctx, const vpnconn::Connection& c) = 0;
  virtual base::Result<void> RemoveCert(const base::Context& ctx, const vpnconn::CertRef& ref) = 0;
};

// Runs a program and returns its combined output. Standard input carries
// what must never appear in the arguments (a password), see base::RunOptions.
using CommandRunner =
    std::function<base::RunOutput(const base::Context&, const std::string& program,
                                  const std::vector<std::string>& args, const base::RunOptions& opts)>;

// The runner that starts real programs (base::runProcess): never through a
// shell, with a hidden window, ended with the context.
CommandRunner ExecRunner();

struct ProvisionerOptions {
  std::shared_ptr<vpnconn::TunnelHelper> Helper;  // may be absent
  logging::Logger Logger;                         // default: discards everything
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

}  // namespace provision
