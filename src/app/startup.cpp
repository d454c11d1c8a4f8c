#include "app/startup.h"

#include <ostream>

#include "app/args.h"
#include "app/signals.h"
#include "base/fs.h"
#include "base/text.h"
#include "base/time.h"
#include "runtime/active.h"
#include "update/console.h"
#include "version/version.h"

namespace app {
namespace {

int reconnectNow(runtime::Program& program, std::ostream& out) {
  const config::Snapshot cfg = program.Config();
  runtime::reportChoice(runtime::chooseActiveConnection(*cfg, program.Store().get(), nullptr), *cfg, program.Log(),
                        &out);
  const monitor::ReconnectResult res = program.NewMonitor()->ReconnectNow();
  if (res.error) out << "Reconnect error: " << res.error->message() << "\n";
  out << "Reconnect result: " << (res.ok ? "true" : "false") << "\n";
  if (!base::trimSpace(res.output).empty()) out << res.output << "\n";
  out.flush();
  return 0;
}

int consoleUpdate(const config::Config& cfg, bool install, std::ostream& out) {
  update::UpdateConsoleOptions uo;
  uo.Repo = cfg.UpdateRepo;
  uo.Channel = cfg.UpdateChannel;
  uo.PublicKey = cfg.UpdatePublicKey;
  uo.BaseURL = cfg.UpdateBaseURL;
  uo.RequireSignature = cfg.UpdateRequireSignature;
  uo.ApplyUpdateOnExit = cfg.ApplyUpdateOnExit;
  const int status = update::RunConsoleUpdate(uo, install, out);
  out.flush();
  return status;
}

int console(runtime::Program& program, std::ostream& out) {
  InterruptContext interrupt;
  program.StartHeartbeat(interrupt.context());
  runCLIMode(interrupt.context(), program, out);
  program.Shutdown();
  interrupt.release();
  return 0;
}

int trayApplication(runtime::Program& program, const TrayPath& tray) {
  InterruptContext interrupt;
  program.StartHeartbeat(interrupt.context());
  const int status = tray.run(program, interrupt.context(), [&interrupt] { interrupt.release(); });
  program.Shutdown();
  interrupt.release();
  return status;
}

}  // namespace

std::string statusLine(const monitor::Status& st, std::optional<bool>& previous) {
  const std::string when = base::formatRFC3339(st.Time);
  if (previous && *previous == st.Connected) {
    return "[" + when + "] status: " + (st.Connected ? "true" : "false") + " (" + st.Details + ")\n";
  }
  previous = st.Connected;
  return "[" + when + "] " + (st.Connected ? "CONNECTED" : "DISCONNECTED") + ": " + st.Details + "\n";
}

void runCLIMode(const base::Context& ctx, runtime::Program& program, std::ostream& out) {
  const config::Snapshot snap = program.Config();
  const config::Config& cfg = *snap;
  const logging::Logger& log = program.Log();
  out << "Telvix (CLI) " << version::FullVersion() << " \u2014 starting\u2026 Press Ctrl+C to exit.\n";
  out << "Dry-run: " << (cfg.DryRun ? "true" : "false") << "\n";
  const runtime::ActiveChoice choice = runtime::chooseActiveConnection(cfg, program.Store().get(), nullptr);
  out << "Monitoring entry: " << (choice.connection ? choice.connection->Name : base::trimmed(cfg.VPNEntryName))
      << "\n";
  runtime::reportChoice(choice, cfg, log, &out);
  out << "Check interval: " << base::formatDuration(cfg.CheckInterval) << "\n";
  out.flush();

  auto ch = std::make_shared<monitor::StatusChannel>(8);
  program.StartMonitoring(ctx, ch);
  std::optional<bool> previous;
  while (auto st = ch->receive(ctx)) {
    out << statusLine(*st, previous);
    out.flush();
  }
  out << "Telvix (CLI) shutting down\u2026\n";
  out.flush();
  // The loop reports its final state to the observer before this returns,
  // so that the release at shutdown is the last word.
  program.StopMonitoring();
}

namespace {

bool traySelected(const Flags& flags, bool console) {
  return !flags.help && !flags.version && !console && !flags.reconnectNow && !flags.checkUpdate && !flags.update;
}

}  // namespace

bool traySelected(const std::vector<std::string>& args) {
  const Flags flags = scanArgs(args);
  return traySelected(flags, consoleMode(flags, base::getEnv("TELVIX_CLI")));
}

int Run(const std::vector<std::string>& args, std::ostream& out, const TrayPath* tray) {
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
  runtime::Options opts;
  opts.dryRun = flags.dryRun;
  opts.console = console;
  opts.out = &out;
  const bool trayPath = tray != nullptr && traySelected(flags, console);
  if (trayPath && tray->prepare) tray->prepare(opts);
  const std::unique_ptr<runtime::Program> program = runtime::Program::Open(std::move(opts));
  const config::Snapshot cfg = program->Config();
  program->Log().info("Telvix starting",
                      {logging::String("version", version::FullVersion()), logging::String("build", version::Patch()),
                       logging::String("vpn_entry", cfg->VPNEntryName), logging::String("log_file", cfg->LogFilePath),
                       logging::Bool("cli", console), logging::Bool("dry_run", cfg->DryRun),
                       logging::Bool("reconnect_now", flags.reconnectNow)});

  if (flags.reconnectNow) return reconnectNow(*program, out);
  if (flags.checkUpdate || flags.update) return consoleUpdate(*cfg, flags.update, out);
  if (trayPath) return trayApplication(*program, *tray);
  if (!console) {
    out << "The tray application is not part of this build; start Telvix with -cli for the console monitor.\n";
    return 2;
  }
  return app::console(*program, out);
}

}  // namespace app
