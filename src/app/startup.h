#pragma once

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "config/config.h"
#include "connstore/store.h"
#include "logging/logger.h"
#include "monitor/monitor.h"
#include "netlock/controller/controller.h"
#include "provision/provisioner.h"
#include "secret/secret.h"
#include "vpnconn/connection.h"

namespace app {

// Stored preferences of the tray application (absent in console mode).
class Preferences {
 public:
  virtual ~Preferences() = default;
  // The stored text, empty when unset.
  virtual std::string String(const std::string& key) const = 0;
};

// The lock controller as the monitor's observer.
class ControllerObserver final : public monitor::Observer {
 public:
  explicit ControllerObserver(std::shared_ptr<netlock::Controller> controller);
  void Observe(const base::Context& ctx, const netlock::ProfileState& state) override;

 private:
  std::shared_ptr<netlock::Controller> controller_;
};

// Which stored connection to watch, and how it was found.
struct ActiveChoice {
  std::optional<vpnconn::Connection> connection;
  // A configured setting that named no stored connection: {setting, value}.
  struct Unmatched {
    std::string setting;
    std::string value;
  };
  std::vector<Unmatched> unmatched;
  // No setting named a connection and the first stored one is taken.
  bool firstListed = false;
};

// The stored connection to watch: by VPNConnection (ID or name), then by the
// "vpn_connection" preference, then by VPNEntryName (bare name, or the
// display text "OpenVPN: NAME" / "WireGuard: NAME" of a connection of that
// type), else the first listed. Names compare under simple case folding.
// A VPNEntryName that names no stored connection chooses none, so that the
// entry is watched as configured rather than some other connection.
ActiveChoice chooseActiveConnection(const config::Config& cfg, connstore::Store* store, const Preferences* prefs);
std::optional<vpnconn::Connection> resolveActiveConnection(const config::Config& cfg, connstore::Store* store,
                                                           const Preferences* prefs);

// Says in the log, and on `out` when given, every way in which the choice
// differs from what the settings asked for.
void reportChoice(const ActiveChoice& choice, const config::Config& cfg, const logging::Logger& log, std::ostream* out);

struct MonitorDeps {
  std::shared_ptr<connstore::Store> store;
  std::shared_ptr<secret::Store> secrets;
  std::shared_ptr<provision::Provisioner> provisioner;
  std::shared_ptr<vpnconn::TunnelHelper> tunnelHelper;
  const Preferences* prefs = nullptr;
  std::shared_ptr<monitor::Observer> observer;
  // Extra options appended last (tests: clock, drivers).
  std::vector<monitor::Option> extra;
};

// A monitor for the active connection; the shared configuration is left as
// it is (the monitor gets a private copy naming the connection).
std::shared_ptr<monitor::Monitor> createMonitor(const config::Config& cfg, const logging::Logger& log,
                                                const MonitorDeps& deps);

// Runs the console monitor until ctx ends, printing one line per status.
// `unlockAtExit` is called once the monitor has been stopped.
void runCLIMode(const base::Context& ctx, const logging::Logger& log, const config::Config& cfg,
                const MonitorDeps& deps, std::ostream& out, const std::function<void()>& unlockAtExit = nullptr);

// One status line of the console monitor. `previous` holds the connected
// value of the last line printed, and is updated.
std::string statusLine(const monitor::Status& st, std::optional<bool>& previous);

// What the tray application gets from start-up: the run's cancellation
// context and the long-lived objects, which it owns from then on.
struct TrayStart {
  base::Context ctx;
  std::function<void()> releaseContext;
  config::Config cfg;
  logging::Logger log;
  std::function<void()> closeLog;
  MonitorDeps deps;
  std::shared_ptr<netlock::Controller> controller;
};
// Runs the tray application until it quits; returns the exit status. The
// console build has none.
using TrayRunner = std::function<int(TrayStart&)>;

// The whole program: start-up and the chosen path. Returns the exit status.
int Run(const std::vector<std::string>& args, std::ostream& out, const TrayRunner& tray = nullptr);

}  // namespace app
