#include "runtime/program.h"

#include <ostream>

#include "base/fs.h"
#include "base/text.h"
#include "connstore/legacy_migration.h"
#include "helper/startup.h"
#include "runtime/active.h"
#include "runtime/os_import.h"
#include "update/update.h"

namespace runtime {
namespace {

// A refused store names the record and its problems, so the user need not
// guess which of the file's connections to mend.
void reportStoreFailure(const base::Error& err, const logging::Logger& log, std::ostream* out) {
  const auto* bad = err.as<connstore::InvalidStoredConnection>();
  if (bad == nullptr) {
    log.warn("failed to open connection store", {logging::Error(err)});
    if (out != nullptr) *out << "failed to open connection store: " << err.message() << "\n";
    return;
  }
  const std::string problems = bad->Errors.empty() ? "the connection ID is missing" : bad->Errors.text();
  log.warn("failed to open connection store",
           {logging::Error(err), logging::String("connection", bad->Name), logging::String("id", bad->ID),
            logging::String("field_errors", problems)});
  if (out != nullptr) {
    *out << "failed to open connection store: " << err.message() << ": " << base::quote(bad->Name) << ": " << problems
         << "\n";
  }
}

config::Config readConfig(const Options& opts) {
  config::Config cfg = opts.env ? config::FromEnv(opts.env) : config::FromEnv();
  if (opts.dryRun) cfg.DryRun = true;
  if (opts.overlay) opts.overlay(cfg);
  return cfg;
}

void migrateLegacy(connstore::Store& store, secret::Store* secrets, const config::Config& cfg,
                   const logging::Logger& log) {
  if (cfg.VPNEntryName.empty()) return;
  const auto migrated = connstore::MigrateLegacy(store, secrets, cfg.VPNEntryName, cfg.VPNUsername);
  if (migrated.created && !migrated.error) {
    log.info("migrated legacy VPN profile to connection store", {logging::String("entry", cfg.VPNEntryName)});
  } else if (migrated.error) {
    log.warn("failed to migrate legacy VPN profile",
             {logging::String("entry", cfg.VPNEntryName), logging::Error(*migrated.error)});
  }
}

}  // namespace

std::unique_ptr<Program> Program::Open(Options opts) {
  std::unique_ptr<Program> p(new Program());
  p->opts_ = std::move(opts);
  const Options& o = p->opts_;
  const config::Snapshot cfg = config::Share(readConfig(o));
  p->cfg_->cfg = cfg;

  if (cfg->ApplyUpdateOnExit) {
    if (auto applied = update::ApplyPendingStagedUpdate(); !applied && o.out != nullptr) {
      *o.out << "auto-update: failed to apply staged update: " << applied.error().message() << "\n";
    }
  }

  if (auto init = logging::InitLogger(*cfg)) {
    p->log_ = init->logger;
    p->closeLog_ = init->close;
  } else if (o.out != nullptr) {
    *o.out << "failed to initialize logger: " << init.error().message() << "\n";
  }

  p->secrets_ = o.secrets ? o.secrets : std::make_shared<secret::KeyringStore>();
  if (o.store) {
    p->store_ = o.store;
  } else if (auto opened = connstore::OpenStore(cfg->ConnectionsFile, p->secrets_)) {
    p->store_ = *opened;
  } else {
    reportStoreFailure(opened.error(), p->log_, o.console ? o.out : nullptr);
  }

  // The one helper client serves the tunnels, the network lock and the
  // heartbeat.
  p->client_ = o.client ? o.client : helper::NewDefaultClient();
  p->tunnelHelper_ = std::make_shared<helper::ConnectionHelper>(p->client_);
  provision::ProvisionerOptions po;
  po.Helper = p->tunnelHelper_;
  po.Logger = p->log_;
  po.DryRun = cfg->DryRun;
  p->provisioner_ = provision::NewProvisioner(po);
  p->controller_ = netlock::NewController(p->client_, helper::LockPolicyProvider([holder = p->cfg_] {
                                            std::lock_guard lock(holder->mu);
                                            return holder->cfg;
                                          }),
                                          p->log_);

  if (p->store_) {
    migrateLegacy(*p->store_, p->secrets_.get(), *cfg, p->log_);
    if (p->store_->List().empty()) {
      if (o.discover) {
        autoImportExistingOSProfiles(p->store_.get(), &p->log_, o.discover);
      } else {
        autoImportExistingOSProfiles(p->store_.get(), &p->log_);
      }
    }
  }
  return p;
}

Program::~Program() {
  Shutdown();
}

config::Snapshot Program::Config() const {
  std::lock_guard lock(cfg_->mu);
  return cfg_->cfg;
}

std::shared_ptr<monitor::Monitor> Program::NewMonitor() const {
  MonitorDeps deps;
  deps.store = store_;
  deps.secrets = secrets_;
  deps.provisioner = provisioner_;
  deps.tunnelHelper = tunnelHelper_;
  deps.prefs = opts_.prefs;
  deps.observer = std::make_shared<ControllerObserver>(controller_);
  // Network change notices bring checks forward; TELVIX_NETWORK_EVENTS=off
  // leaves the ticker alone (to compare, or where the notices misbehave).
  // Options from the caller come after, so a test's own source wins.
  const std::string events = opts_.env ? opts_.env("TELVIX_NETWORK_EVENTS") : base::getEnv("TELVIX_NETWORK_EVENTS");
  if (base::asciiLower(base::trimmed(events)) != "off") {
    deps.extra.push_back(monitor::WithEventSource([] { return monitor::events::NewPlatformSource(); }));
  }
  deps.extra.insert(deps.extra.end(), opts_.monitorOptions.begin(), opts_.monitorOptions.end());
  return createMonitor(*Config(), log_, deps);
}

base::Event Program::StartMonitoring(const base::Context& ctx, std::shared_ptr<monitor::StatusChannel> ch) {
  std::lock_guard lock(slotMu_);
  if (run_ && !run_->done.isSet()) return run_->done;
  auto m = NewMonitor();
  base::Event done = m->StartAsync(ctx, ch);
  run_ = Run{std::move(m), ctx, std::move(ch), done};
  monitored_ = true;
  return done;
}

void Program::StopMonitoring() {
  std::optional<Run> run;
  {
    std::lock_guard lock(slotMu_);
    run = run_;
  }
  if (!run) return;
  run->monitor->Stop();
  // Every operation of the run, its reconnect attempt included, ends with
  // the run's context, so this wait is short.
  run->done.wait(base::Context::background());
}

bool Program::Monitoring() const {
  std::lock_guard lock(slotMu_);
  return run_ && !run_->done.isSet();
}

std::shared_ptr<monitor::Monitor> Program::CurrentMonitor() const {
  std::lock_guard lock(slotMu_);
  return run_ ? run_->monitor : nullptr;
}

void Program::ReplaceConfig(config::Snapshot cfg) {
  if (!cfg) return;
  {
    std::lock_guard lock(cfg_->mu);
    cfg_->cfg = std::move(cfg);
  }
  std::optional<Run> run;
  {
    std::lock_guard lock(slotMu_);
    if (run_ && !run_->done.isSet()) run = run_;
  }
  if (!run) return;
  StopMonitoring();
  if (run->ctx.done()) return;
  StartMonitoring(run->ctx, run->ch);
}

void Program::StartHeartbeat(const base::Context& ctx) {
  std::lock_guard lock(heartbeatMu_);
  if (heartbeatCtx_) return;
  heartbeatCtx_ = ctx.withCancel();
  heartbeat_ = std::thread([hctx = *heartbeatCtx_, client = client_] { helper::RunHeartbeat(hctx, *client); });
}

void Program::Shutdown() {
  std::call_once(shutdown_, [this] {
    StopMonitoring();
    bool monitored = false;
    {
      std::lock_guard lock(slotMu_);
      monitored = monitored_;
    }
    // The release at exit runs under the controller's own long bound, never
    // cut short by the interrupt that ended the run.
    if (monitored) (void)controller_->UnlockNow(base::Context::background());
    {
      std::lock_guard lock(heartbeatMu_);
      if (heartbeatCtx_) heartbeatCtx_->cancel();
    }
    if (heartbeat_.joinable()) heartbeat_.join();
    closeLog_();
  });
}

}  // namespace runtime
