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

namespace {

// The first tick of `interval`'s schedule through `next` that lies after
// `now`. Ticks a slow call overran are dropped rather than sent in a burst;
// when the wall clock was set back, the schedule starts again from `now`.
base::WallTime nextTick(base::WallTime next, base::WallTime now, base::Duration interval) {
  const auto period = std::chrono::duration_cast<base::WallTime::duration>(interval);
  if (next - now > period) return now + period;
  if (next > now) return next;
  return next + ((now - next) / period + 1) * period;
}

}  // namespace

std::shared_ptr<Client> NewDefaultClient() {
  return std::make_shared<Client>(NewPlatformDialer(DefaultEndpoint()));
}

void RunHeartbeat(const base::Context& ctx, const Client& client, const base::Clock& clock) {
  base::WallTime next = clock.now() + std::chrono::duration_cast<base::WallTime::duration>(HeartbeatInterval);
  for (;;) {
    const base::Context tick = clock.withTimeout(ctx, next - clock.now());
    tick.wait();
    if (ctx.done()) return;
    (void)client.Heartbeat(ctx);
    next = nextTick(next, clock.now(), HeartbeatInterval);
  }
}

netlock::PolicyProvider LockPolicyProvider(config::SnapshotSource current) {
  return [current = std::move(current)]() -> std::optional<netlock::Policy> {
    const config::Snapshot snap = current ? current() : nullptr;
    if (!snap || !snap->NetLockEnabled) return std::nullopt;
    const config::Config& cfg = *snap;
    netlock::Policy p;
    if (auto allow = netlock::ParseAllow(cfg.NetLockAllow)) p.Endpoints = std::move(*allow);
    p.AllowLAN = cfg.NetLockAllowLAN;
    p.AllowDNS = cfg.NetLockAllowDNS;
    p.Strict = cfg.NetLockStrict;
    return p;
  };
}

}  // namespace helper
