#include "app/startup.h"

#include <iostream>
#include <thread>

#include "app/args.h"
#include "app/os_import.h"
#include "app/signals.h"
#include "base/fs.h"
#include "base/text.h"
#include "base/time.h"
#include "connstore/legacy_migration.h"
#include "helper/startup.h"
#include "helper/tunnel.h"
#include "update/console.h"
#include "update/update.h"
#include "version/version.h"
#include "vpnconn/profile_name.h"

namespace app {
namespace {

std::optional<vpnconn::Connection> findByIDOrName(const std::vector<vpnconn::Connection>& list,
                                                  std::string_view wanted) {
  for (const auto& c : list) {
    if (base::equalFold(c.ID, wanted) || base::equalFold(c.Name, wanted)) return c;
  }
  return std::nullopt;
}

std::optional<vpnconn::Connection> findNamedBy(const std::vector<vpnconn::Connection>& list, std::string_view entry) {
  for (const auto& c : list) {
    if (vpnconn::ConnectionNamedBy(c, entry)) return c;
  }
  return std::nullopt;
}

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

}  // namespace

ControllerObserver::ControllerObserver(std::shared_ptr<netlock::Controller> controller)
    : controller_(std::move(controller)) {}

void ControllerObserver::Observe(const base::Context& ctx, const netlock::ProfileState& state) {
  controller_->Observe(ctx, state);
}

ActiveChoice chooseActiveConnection(const config::Config& cfg, connstore::Store* store, const Preferences* prefs) {
  ActiveChoice choice;
  if (store == nullptr) return choice;
  const std::vector<vpnconn::Connection> list = store->List();
  if (list.empty()) return choice;
  if (const std::string want = base::trimmed(cfg.VPNConnection); !want.empty()) {
    if ((choice.connection = findByIDOrName(list, want))) return choice;
    choice.unmatched.push_back({"VPN_CONNECTION", want});
  }
  if (prefs != nullptr) {
    if (const std::string want = base::trimmed(prefs->String("vpn_connection")); !want.empty()) {
      if ((choice.connection = findByIDOrName(list, want))) return choice;
      choice.unmatched.push_back({"vpn_connection", want});
    }
  }
  if (const std::string want = base::trimmed(cfg.VPNEntryName); !want.empty()) {
    if (!(choice.connection = findNamedBy(list, want))) choice.unmatched.push_back({"VPN_ENTRY_NAME", want});
    return choice;
  }
  choice.connection = list.front();
  choice.firstListed = true;
  return choice;
}

std::optional<vpnconn::Connection> resolveActiveConnection(const config::Config& cfg, connstore::Store* store,
                                                           const Preferences* prefs) {
  return chooseActiveConnection(cfg, store, prefs).connection;
}

void reportChoice(const ActiveChoice& choice, const config::Config& cfg, const logging::Logger& log,
                  std::ostream* out) {
  for (const auto& u : choice.unmatched) {
    log.warn("no stored connection matches the configured name",
             {logging::String("setting", u.setting), logging::String("name", u.value)});
    if (out == nullptr) continue;
    *out << "No stored connection matches " << u.setting << " " << base::quote(u.value);
    if (u.setting == "VPN_ENTRY_NAME") *out << "; watching it as configured";
    *out << ".\n";
  }
  if (choice.firstListed && choice.connection) {
    log.info("no connection chosen; watching the first stored connection",
             {logging::String("name", choice.connection->Name)});
    if (out != nullptr) {
      *out << "No connection chosen; watching the first stored connection, " << base::quote(choice.connection->Name)
           << ".\n";
    }
  } else if (!choice.connection && choice.unmatched.empty() && base::trimmed(cfg.VPNEntryName).empty()) {
    log.warn("no connection to watch");
    if (out != nullptr) *out << "No connection to watch: nothing is stored and VPN_ENTRY_NAME is not set.\n";
  }
}

std::shared_ptr<monitor::Monitor> createMonitor(const config::Config& cfg, const logging::Logger& log,
                                                const MonitorDeps& deps) {
  std::vector<monitor::Option> opts;
  if (deps.provisioner) opts.push_back(monitor::WithProvisioner(deps.provisioner));
  if (deps.tunnelHelper) opts.push_back(monitor::WithTunnelHelper(deps.tunnelHelper));
  if (deps.observer) opts.push_back(monitor::WithObserver(deps.observer));
  config::Config own = cfg;
  if (auto conn = resolveActiveConnection(cfg, deps.store.get(), deps.prefs)) {
    opts.push_back(monitor::WithConnection(*conn, deps.secrets));
    own.VPNEntryName = conn->Name;
    if (!conn->Username.empty()) own.VPNUsername = conn->Username;
  }
  for (const auto& o : deps.extra) opts.push_back(o);
  return monitor::New(own, log, opts);
}

std::string statusLine(const monitor::Status& st, std::optional<bool>& previous) {
  const std::string when = base::formatRFC3339(st.Time);
  if (previous && *previous == st.Connected) {
    return "[" + when + "] status: " + (st.Connected ? "true" : "false") + " (" + st.Details + ")\n";
  }
  previous = st.Connected;
  return "[" + when + "] " + (st.Connected ? "CONNECTED" : "DISCONNECTED") + ": " + st.Details + "\n";
}

void runCLIMode(const base::Context& ctx, const logging::Logger& log, const config::Config& cfg,
                const MonitorDeps& deps, std::ostream& out, const std::function<void()>& unlockAtExit) {
  out << "Telvix (CLI) " << version::FullVersion() << " \u2014 starting\u2026 Press Ctrl+C to exit.\n";
  out << "Dry-run: " << (cfg.DryRun ? "true" : "false") << "\n";
  const ActiveChoice choice = chooseActiveConnection(cfg, deps.store.get(), nullptr);
  out << "Monitoring entry: " << (choice.connection ? choice.connection->Name : base::trimmed(cfg.VPNEntryName))
      << "\n";
  reportChoice(choice, cfg, log, &out);
  out << "Check interval: " << base::formatDuration(cfg.CheckInterval) << "\n";
  out.flush();

  auto mon = createMonitor(cfg, log, deps);
  auto ch = std::make_shared<monitor::StatusChannel>(8);
  const base::Event loopDone = mon->StartAsync(ctx, ch);
  std::optional<bool> previous;
  while (auto st = ch->receive(ctx)) {
    out << statusLine(*st, previous);
    out.flush();
  }
  out << "Telvix (CLI) shutting down\u2026\n";
  out.flush();
  mon->Stop();
  // The loop reports its final state to the observer; let it finish so
  // that the release below is the last word.
  loopDone.waitFor(std::chrono::seconds(15));
  if (unlockAtExit) unlockAtExit();
}

int Run(const std::vector<std::string>& args, std::ostream& out, const TrayRunner& tray) {
  const Flags flags = scanArgs(args);
  if (flags.help || flags.version) {
    if (flags.help)
      out << usageText();
    else
      out << "Telvix " << version::FullVersion() << "\n";
    out.flush();
    return 0;
  }
  const bool console = consoleMode(flags, base::getEnv("TELVIX_CLI"));
  config::Config cfg = config::FromEnv();
  if (flags.dryRun) cfg.DryRun = true;

  if (cfg.ApplyUpdateOnExit) {
    if (auto applied = update::ApplyPendingStagedUpdate(); !applied) {
      out << "auto-update: failed to apply staged update: " << applied.error().message() << "\n";
    }
  }

  logging::Logger log;
  std::function<void()> closeLog = [] {};
  if (auto init = logging::InitLogger(cfg)) {
    log = init->logger;
    closeLog = init->close;
  } else {
    out << "failed to initialize logger: " << init.error().message() << "\n";
  }

  auto keyring = std::make_shared<secret::KeyringStore>();
  std::shared_ptr<connstore::Store> store;
  if (auto opened = connstore::OpenStore(cfg.ConnectionsFile, keyring)) {
    store = *opened;
  } else {
    reportStoreFailure(opened.error(), log, console ? &out : nullptr);
  }

  // The one helper client serves the tunnels and the network lock.
  auto client = helper::NewDefaultClient();
  auto tunnelHelper = std::make_shared<helper::ConnectionHelper>(client);
  provision::ProvisionerOptions po;
  po.Helper = tunnelHelper;
  po.Logger = log;
  po.DryRun = cfg.DryRun;
  auto provisioner = provision::NewProvisioner(po);
  auto controller = netlock::NewController(client, helper::LockPolicyProvider(cfg), log);

  if (store) {
    if (!cfg.VPNEntryName.empty()) {
      const auto migrated = connstore::MigrateLegacy(*store, keyring.get(), cfg.VPNEntryName, cfg.VPNUsername);
      if (migrated.created && !migrated.error) {
        log.info("migrated legacy VPN profile to connection store", {logging::String("entry", cfg.VPNEntryName)});
      } else if (migrated.error) {
        log.warn("failed to migrate legacy VPN profile",
                 {logging::String("entry", cfg.VPNEntryName), logging::Error(*migrated.error)});
      }
    }
    if (store->List().empty()) autoImportExistingOSProfiles(store.get(), &log);
  }

  log.info("Telvix starting",
           {logging::String("version", version::FullVersion()), logging::String("build", version::Patch()),
            logging::String("vpn_entry", cfg.VPNEntryName), logging::String("log_file", cfg.LogFilePath),
            logging::Bool("cli", console), logging::Bool("dry_run", cfg.DryRun),
            logging::Bool("reconnect_now", flags.reconnectNow)});

  MonitorDeps deps;
  deps.store = store;
  deps.secrets = keyring;
  deps.provisioner = provisioner;
  deps.tunnelHelper = tunnelHelper;
  deps.observer = std::make_shared<ControllerObserver>(controller);

  if (flags.reconnectNow) {
    reportChoice(chooseActiveConnection(cfg, store.get(), nullptr), cfg, log, &out);
    auto mon = createMonitor(cfg, log, deps);
    const monitor::ReconnectResult res = mon->ReconnectNow();
    if (res.error) out << "Reconnect error: " << res.error->message() << "\n";
    out << "Reconnect result: " << (res.ok ? "true" : "false") << "\n";
    if (!base::trimSpace(res.output).empty()) out << res.output << "\n";
    out.flush();
    closeLog();
    return 0;
  }

  if (flags.checkUpdate || flags.update) {
    update::UpdateConsoleOptions uo;
    uo.Repo = cfg.UpdateRepo;
    uo.Channel = cfg.UpdateChannel;
    uo.PublicKey = cfg.UpdatePublicKey;
    uo.BaseURL = cfg.UpdateBaseURL;
    uo.RequireSignature = cfg.UpdateRequireSignature;
    uo.ApplyUpdateOnExit = cfg.ApplyUpdateOnExit;
    // The process ends with the path's status at once; entries logged so
    // far are already in the file.
    const int status = update::RunConsoleUpdate(uo, flags.update, out);
    out.flush();
    return status;
  }

  if (!console && !tray) {
    out << "The tray application is not part of this build; start Telvix with -cli for the console monitor.\n";
    closeLog();
    return 2;
  }

  InterruptContext interrupt;
  std::thread heartbeat([&] { helper::RunHeartbeat(interrupt.context(), *client); });
  if (!console) {
    TrayStart ts{interrupt.context(), [&interrupt] { interrupt.release(); }, cfg, log, closeLog, deps, controller};
    const int status = tray(ts);
    interrupt.release();
    heartbeat.join();
    return status;
  }
  runCLIMode(interrupt.context(), log, cfg, deps, out,
             [&] { (void)controller->UnlockNow(base::Context::background()); });
  interrupt.release();
  heartbeat.join();
  closeLog();
  return 0;
}

}  // namespace app
