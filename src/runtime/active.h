#pragma once

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "connstore/store.h"
#include "logging/logger.h"
#include "monitor/monitor.h"
#include "netlock/controller/controller.h"
#include "provision/provisioner.h"
#include "runtime/preferences.h"
#include "secret/secret.h"
#include "vpnconn/connection.h"
#include "vpnconn/tunnel_helper.h"

namespace runtime {

// The lock controller as the monitor's observer.
class ControllerObserver final : public monitor::Observer {
 public:
  explicit ControllerObserver(std::shared_ptr<netlock::Controller> controller);
  void Observe(const base::Context& ctx, const netlock::ProfileState& state) override;
  bool WantsEndpoints() const override;

 private:
  std::shared_ptr<netlock::Controller> controller_;
};

// The provisioner's Connect as the monitor's connect operation; no
// connector without a provisioner.
monitor::Connector ConnectorFor(std::shared_ptr<provision::Provisioner> provisioner);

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

// A monitor for the active connection. The snapshot is left as it is: the
// monitor gets a snapshot of its own naming the connection.
std::shared_ptr<monitor::Monitor> createMonitor(const config::Config& cfg, const logging::Logger& log,
                                                const MonitorDeps& deps);

}  // namespace runtime
