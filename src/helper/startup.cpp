#include "helper/startup.h"

#include "netlock/allow_list.h"

#if !defined(TELVIX_HELPER_SOCKET)
#define TELVIX_HELPER_SOCKET "/run/telvix/helper.sock"
#endif

namespace helper {

std::string DefaultEndpoint() {
#if defined(_WIN32)
  return R"(\\.\pipe\Telvix.Helper)";
#else
  return TELVIX_HELPER_SOCKET;
#endif
}

std::shared_ptr<Client> NewDefaultClient() {
  return std::make_shared<Client>(NewPlatformDialer(DefaultEndpoint()));
}

void RunHeartbeat(const base::Context& ctx, const Client& client, const base::Clock& clock) {
  for (;;) {
    const base::Context tick = clock.withTimeout(ctx, HeartbeatInterval);
    tick.wait();
    if (ctx.done()) return;
    (void)client.Heartbeat(ctx);
  }
}

netlock::PolicyProvider LockPolicyProvider(const config::Config& cfg) {
  return [&cfg]() -> std::optional<netlock::Policy> {
    if (!cfg.NetLockEnabled) return std::nullopt;
    netlock::Policy p;
    if (auto allow = netlock::ParseAllow(cfg.NetLockAllow)) p.Endpoints = std::move(*allow);
    p.AllowLAN = cfg.NetLockAllowLAN;
    p.AllowDNS = cfg.NetLockAllowDNS;
    p.Strict = cfg.NetLockStrict;
    return p;
  };
}

}  // namespace helper
