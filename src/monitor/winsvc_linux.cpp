/*
 * Creates one systemd-backed manager on first use and shares it with later callers.
 */
#include "monitor/systemd_services.h"
#include "monitor/winsvc.h"

namespace monitor {

std::shared_ptr<ServiceManager> systemServiceManager() {
  static const auto manager = newSystemdServiceManager(base::execRunner());
  return manager;
}

}  // namespace monitor
