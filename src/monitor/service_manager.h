#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace monitor {

// The state of an OS service as the tunnel drivers need it.
enum class ServiceState : std::uint8_t {
  NotInstalled = 0,  // no such service
  Stopped = 1,       // stopped
  Other = 2,         // start/stop/continue/pause pending, paused
  Running = 3,
  Failed = 4,  // systemd only: stopped after a failure (the Service Control Manager has no such state)
};

const char* serviceStateName(ServiceState s);

// Queries the OS service manager: the Service Control Manager on Windows,
// systemd on Linux. Implementations are stateless and safe to share.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual base::Result<ServiceState> Query(const base::Context& ctx, const std::string& serviceName) = 0;
  // The names of all services whose name begins with `prefix` (ignoring
  // case) and is longer than it, with the prefix cut off, in the manager's
  // order.
  virtual base::Result<std::vector<std::string>> List(const base::Context& ctx, const std::string& prefix) = 0;
};

// The platform's service manager (one shared instance).
std::shared_ptr<ServiceManager> NewPlatformServiceManager();

// Byte length of the front of `name` that equals `prefix` ignoring case
// (simple Unicode folding), or npos when `name` does not begin with it.
std::size_t foldedPrefixLength(std::string_view name, std::string_view prefix);

// Shorthands over NewPlatformServiceManager(), bounded by ctx.
base::Result<ServiceState> QueryService(const base::Context& ctx, const std::string& serviceName);
base::Result<std::vector<std::string>> ListServices(const base::Context& ctx, const std::string& prefix);

}  // namespace monitor
