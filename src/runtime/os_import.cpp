#include "runtime/os_import.h"

#include "base/text.h"

namespace runtime {

vpnconn::Type importTypeFor(const monitor::ProfileEntry& entry) {
  if (entry.Kind == monitor::KindRAS) {
    return std::string(base::contains(base::foldCase(entry.Name), "sstp") ? vpnconn::TypeSSTP : vpnconn::TypeL2TP);
  }
  if (entry.Kind == monitor::KindOpenVPN) return std::string(vpnconn::TypeOpenVPN);
  if (entry.Kind == monitor::KindWireGuard) return std::string(vpnconn::TypeWireGuard);
  return std::string(vpnconn::TypeL2TP);
}

void autoImportExistingOSProfiles(connstore::Store* store, const logging::Logger* logger) {
  autoImportExistingOSProfiles(store, logger, [] { return monitor::ListProfileEntries(); });
}

void autoImportExistingOSProfiles(connstore::Store* store, const logging::Logger* logger,
                                  const std::function<std::vector<monitor::ProfileEntry>()>& discover) {
  if (store == nullptr || !store->List().empty()) return;
  for (const monitor::ProfileEntry& entry : discover()) {
    auto id = vpnconn::NewID();
    if (!id) continue;
    vpnconn::Connection c;
    c.ID = *id;
    c.Name = entry.Name;
    c.Type = importTypeFor(entry);
    if (!store->Put(c)) continue;
    if (logger != nullptr) {
      logger->info("auto-imported existing OS VPN profile into connection store",
                   {logging::String("name", c.Name), logging::String("type", c.Type)});
    }
  }
}

}  // namespace runtime
