#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/context.h"
#include "config/config.h"
#include "connstore/store.h"
#include "helper/client.h"
#include "helper/tunnel.h"
#include "logging/logger.h"
#include "monitor/discovery.h"
#include "monitor/monitor.h"
#include "netlock/controller/controller.h"
#include "provision/provisioner.h"
#include "runtime/preferences.h"
#include "secret/secret.h"

namespace runtime {

// What the running program is built from.
struct Options {
  // The -dry-run switch: set on top of the environment.
  bool dryRun = false;
  // A console path: a store that cannot be opened is also said on `out`.
  bool console = false;
  // Reads a variable; empty: the process environment.
  config::EnvLookup env;
  // Laid over the configuration read from the environment (the tray
  // application's preferences), before anything is built from it.
  std::function<void(config::Config&)> overlay;
  // The tray application's preferences; they choose the watched connection
  // after VPN_CONNECTION. Must outlive the program.
  const Preferences* prefs = nullptr;
  // Where start-up failures are told to the user; none: only the log.
  std::ostream* out = nullptr;

  // Seams for tests; each left empty takes the real one.
  std::shared_ptr<secret::Store> secrets;
  std::shared_ptr<connstore::Store> store;  // set: used instead of opening the file
  std::shared_ptr<helper::Client> client;
  std::function<std::vector<monitor::ProfileEntry>()> discover;
  std::vector<monitor::Option> monitorOptions;  // appended to every monitor's options
};

// The running program, built once at start-up and shared by the console
// paths and the tray application: the configuration snapshot, the logger,
// the keyring, the connection store, the helper client, the tunnel helper,
// the provisioner, the lock controller, the monitor slot and the heartbeat.
//
// Locks: the slot lock guards the current monitor and its run; it is never
// held while a run is waited for, so the monitor's observer (the lock
// controller) is never called under it.
class Program {
 public:
  // Reads the configuration, applies a staged update when one waits, starts
  // the logger, opens the store (migrating a legacy entry and, into an empty
  // store, importing the OS's profiles) and builds the rest. Never fails: a
  // part that cannot be had leaves the program running with less.
  static std::unique_ptr<Program> Open(Options opts);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // The current configuration; callers keep the pointer they took.
  config::Snapshot Config() const;
  const logging::Logger& Log() const { return log_; }
  // Null when the store could not be opened.
  std::shared_ptr<connstore::Store> Store() const { return store_; }
  std::shared_ptr<secret::Store> Secrets() const { return secrets_; }
  std::shared_ptr<helper::Client> HelperClient() const { return client_; }
  std::shared_ptr<helper::ConnectionHelper> TunnelHelper() const { return tunnelHelper_; }
  std::shared_ptr<provision::Provisioner> Provisioner() const { return provisioner_; }
  std::shared_ptr<netlock::Controller> Controller() const { return controller_; }

  // A monitor for the active connection under the current configuration,
  // with the lock controller as its observer; not started, not in the slot.
  std::shared_ptr<monitor::Monitor> NewMonitor() const;

  // The monitor slot. StartMonitoring puts a new monitor for the active
  // connection in the slot and starts it on its own thread; its run ends
  // with `ctx`. The event is set when that run has ended (at once when the
  // slot's monitor is already running). StopMonitoring stops the slot's run
  // and waits until it has ended, its reconnect attempt and final report
  // included. ReplaceConfig makes `cfg` current; a running monitor is
  // stopped and replaced by one built on the new snapshot, started with the
  // same context and channel.
  base::Event StartMonitoring(const base::Context& ctx, std::shared_ptr<monitor::StatusChannel> ch);
  void StopMonitoring();
  bool Monitoring() const;
  std::shared_ptr<monitor::Monitor> CurrentMonitor() const;
  void ReplaceConfig(config::Snapshot cfg);

  // Sends the helper heartbeat until `ctx` ends or Shutdown. Once only.
  void StartHeartbeat(const base::Context& ctx);

  // Stops monitoring (its final report reaches the controller), releases
  // the network lock when monitoring ran, stops the heartbeat and closes the
  // logger, in that order. Harmless when repeated; the destructor calls it.
  void Shutdown();

 private:
  Program() = default;

  struct ConfigHolder {
    mutable std::mutex mu;
    config::Snapshot cfg;
  };
  struct Run {
    std::shared_ptr<monitor::Monitor> monitor;
    base::Context ctx;
    std::shared_ptr<monitor::StatusChannel> ch;
    base::Event done;
  };

  Options opts_;
  std::shared_ptr<ConfigHolder> cfg_ = std::make_shared<ConfigHolder>();
  logging::Logger log_;
  std::function<void()> closeLog_ = [] {};
  std::shared_ptr<secret::Store> secrets_;
  std::shared_ptr<connstore::Store> store_;
  std::shared_ptr<helper::Client> client_;
  std::shared_ptr<helper::ConnectionHelper> tunnelHelper_;
  std::shared_ptr<provision::Provisioner> provisioner_;
  std::shared_ptr<netlock::Controller> controller_;

  mutable std::mutex slotMu_;  // slot lock: run_, monitored_
  std::optional<Run> run_;
  bool monitored_ = false;

  std::mutex heartbeatMu_;
  std::optional<base::Context> heartbeatCtx_;
  std::thread heartbeat_;

  std::once_flag shutdown_;
};

}  // namespace runtime
