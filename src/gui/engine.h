#pragma once

#include <memory>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "connstore/store.h"
#include "logging/logger.h"
#include "monitor/monitor.h"
#include "netlock/policy.h"
#include "provision/provisioner.h"
#include "secret/secret.h"
#include "vpnconn/tunnel_helper.h"

namespace helper {
class Client;
}

namespace gui {

class Prefs;

// Everything the tray application asks of the running program. One adapter
// builds it on the program's composition root; tests pass a fake that feeds
// statuses by hand.
class Engine {
 public:
  virtual ~Engine() = default;

  // The configuration in force (the environment, and after Configure the
  // preferences laid over it).
  virtual std::shared_ptr<const config::Config> Config() const = 0;
  // Replaces the configuration, re-initialises the logger from it (the
  // earlier logger is closed first and stays in use when that fails: the
  // error is returned) and builds a new, stopped monitor for it.
  virtual std::optional<base::Error> Configure(std::shared_ptr<const config::Config> cfg, const Prefs* prefs) = 0;
  virtual logging::Logger Logger() const = 0;
  // The connection store and the keyring for the preference overlay; either
  // may be null.
  virtual connstore::Store* Store() const = 0;
  virtual secret::Store* Secrets() const = 0;

  // Starts the current monitor's loop publishing into `statuses`; returns
  // at once.
  virtual void StartMonitoring(const base::Context& ctx, std::shared_ptr<monitor::StatusChannel> statuses) = 0;
  virtual void StopMonitoring() = 0;
  // One synchronous connect attempt (up to 90 seconds): never on the
  // user-interface thread.
  virtual monitor::ReconnectResult ReconnectNow() = 0;
  // True while the current monitor's own attempt (or a ReconnectNow on it)
  // runs; never waits.
  virtual bool Reconnecting() const = 0;

  // No controller: the helper is not part of this run.
  virtual bool HasLockController() const = 0;
  // Never waits for a helper request in flight.
  virtual netlock::LockState LockState() const = 0;
  virtual base::Result<void> UnlockNow(const base::Context& ctx) = 0;

  // The end of the run: stops monitoring and closes the logger.
  virtual void Shutdown() = 0;

  // The connection editor (settings/connections) shares these with the
  // running program; any may be null when this run could not build it.
  virtual std::shared_ptr<connstore::Store> SharedStore() const = 0;
  virtual std::shared_ptr<secret::Store> SharedSecrets() const = 0;
  virtual std::shared_ptr<provision::Provisioner> Provisioner() const = 0;
  virtual std::shared_ptr<vpnconn::TunnelHelper> TunnelHelper() const = 0;

  // Settings dialog (network lock tab): the helper client for the helper
  // service's status line; null when no helper is part of this run.
  virtual std::shared_ptr<helper::Client> HelperClient() const = 0;
};

}  // namespace gui
