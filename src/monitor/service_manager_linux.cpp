/*
 * Supplies the Linux service manager: one shared systemd manager whose commands run through
 * base::execRunner().
 */
#include "monitor/service_manager.h"
#include "monitor/systemd_services.h"

namespace monitor {

std::shared_ptr<ServiceManager> NewPlatformServiceManager() {
  static const auto manager = newSystemdServiceManager(base::execRunner());
  return manager;
}

}  // namespace monitor
