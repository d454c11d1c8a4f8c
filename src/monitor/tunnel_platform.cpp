#include "monitor/driver.h"
#include "monitor/system_view.h"
#include "monitor/tunnel_status.h"

namespace monitor {

std::vector<netlock::Endpoint> platformEndpoints(const base::Context& ctx, const std::string& name) {
  return NewPlatformSystemView().rasEndpoints(ctx, name);
}

StatusResult platformTunnelStatus(const base::Context& ctx, const Kind& kind, const std::string& name,
                                  const DriverDeps& deps) {
  // The OS's own services and adapters are the truth the user sees too;
  // the helper is asked about its own tunnels, whose traffic only it can
  // read.
  return tunnelStatus(ctx, NewPlatformSystemView(), kind, name, deps);
}

std::vector<netlock::Endpoint> platformTunnelEndpoints(const base::Context& ctx, const Kind& kind,
                                                       const std::string& name,
                                                       const std::shared_ptr<vpnconn::TunnelHelper>& helper) {
  return tunnelEndpoints(ctx, NewPlatformSystemView(), kind, name, helper);
}

}  // namespace monitor
