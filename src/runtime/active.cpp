/*
 * Decides which stored connection is watched, reports where that differs from the settings, and
 * builds the monitor for it. chooseActiveConnection does the selection and records every setting
 * that matched nothing; reportChoice turns that record into log lines and text. createMonitor
 * makes the same selection itself, so it depends on the store and preferences at the time of its
 * call and not on an earlier choice. Small adapters connect the lock controller and the
 * provisioner to the monitor's interfaces.
 */
#include "runtime/active.h"

#include <ostream>

#include "base/text.h"
#include "vpnconn/profile_name.h"

namespace runtime {
namespace {

// One pass checks ID and name together, so list order decides: an earlier connection whose name
// matches wins over a later one whose ID matches. The result is a copy, independent of the list.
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

}  // namespace

ControllerObserver::ControllerObserver(std::shared_ptr<netlock::Controller> controller)
    : controller_(std::move(controller)) {}

void ControllerObserver::Observe(const base::Context& ctx, const netlock::ProfileState& state) {
  controller_->Observe(ctx, state);
}

// Asks the controller on each call, so switching the lock on or off takes effect without a new
// observer.
bool ControllerObserver::WantsEndpoints() const {
  return controller_->LockEnabled();
}

// The returned function shares ownership of the provisioner and keeps it alive as long as the
// connector exists.
monitor::Connector ConnectorFor(std::shared_ptr<provision::Provisioner> provisioner) {
  if (!provisioner) return nullptr;
  return [p = std::move(provisioner)](const base::Context& ctx, const vpnconn::Connection& conn,
                                      const vpnconn::Secrets& secrets) { return p->Connect(ctx, conn, secrets); };
}

// With no store or an empty one it returns at once, without listing any setting as unmatched.
// Otherwise, a VPN_CONNECTION of "office" that is not stored is noted and the search goes on; with
// nothing else set, the result is the first connection, firstListed true and one unmatched entry.
ActiveChoice chooseActiveConnection(const config::Config& cfg, connstore::Store* store, const Preferences* prefs) {
  ActiveChoice choice;
  if (store == nullptr) return choice;
  const std::vector<vpnconn::Connection> list = store->List();
  if (list.empty()) return choice;
  if (const std::string want = base::trimmed(cfg.VPNConnection); !want.empty()) {
    // The assignment inside the condition is intended: a failed lookup leaves the connection empty
    // for the next source.
    if ((choice.connection = findByIDOrName(list, want))) return choice;
    choice.unmatched.push_back({"VPN_CONNECTION", want});
  }
  if (prefs != nullptr) {
    if (const std::string want = base::trimmed(prefs->String("vpn_connection")); !want.empty()) {
      if ((choice.connection = findByIDOrName(list, want))) return choice;
      choice.unmatched.push_back({"vpn_connection", want});
    }
  }
  // Ends the search whether or not it matches, so the fallback to the first connection is reached
  // only when this setting is blank.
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

// Unmatched settings are reported even when a later source supplied the connection, so one call
// can produce several messages.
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
    // Reached only with no connection, nothing unmatched and a blank VPNEntryName. If that name is
    // set while the store is empty nothing is reported, because the entry is still watched.
    log.warn("no connection to watch");
    if (out != nullptr) *out << "No connection to watch: nothing is stored and VPN_ENTRY_NAME is not set.\n";
  }
}

// The store and the preferences are used only during this call, while the provisioner, tunnel
// helper, observer and secrets are handed on to the monitor's options. Without a chosen connection
// the copied settings stay unchanged, so a configured VPNEntryName is watched as it is.
std::shared_ptr<monitor::Monitor> createMonitor(const config::Config& cfg, const logging::Logger& log,
                                                const MonitorDeps& deps) {
  std::vector<monitor::Option> opts;
  if (deps.provisioner) {
    opts.push_back(monitor::WithConnector(
        [p = deps.provisioner](const base::Context& ctx, const vpnconn::Connection& conn,
                               const vpnconn::Secrets& secrets) { return p->Connect(ctx, conn, secrets); }));
  }
  if (deps.tunnelHelper) opts.push_back(monitor::WithTunnelHelper(deps.tunnelHelper));
  if (deps.observer) opts.push_back(monitor::WithObserver(deps.observer));
  config::Config own = cfg;
  if (auto conn = resolveActiveConnection(cfg, deps.store.get(), deps.prefs)) {
    opts.push_back(monitor::WithConnection(*conn, deps.secrets));
    // Replaces whatever the setting said with the stored name: "WireGuard: home" becomes "home".
    // The user name below is replaced only if the connection has one, so the configured one
    // remains as the fallback.
    own.VPNEntryName = conn->Name;
    if (!conn->Username.empty()) own.VPNUsername = conn->Username;
  }
  for (const auto& o : deps.extra) opts.push_back(o);
  return monitor::New(config::Share(std::move(own)), log, opts);
}

}  // namespace runtime
