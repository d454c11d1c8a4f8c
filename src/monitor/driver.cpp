#include "monitor/driver.h"

#include "base/text.h"

namespace monitor {
namespace {

class NativeDriver final : public Driver {
 public:
  base::Result<std::vector<netlock::Endpoint>> Endpoints(const base::Context& ctx, const config::Config& cfg,
                                                         const std::string& name) override {
    if (cfg.DryRun) return std::vector<netlock::Endpoint>{};
    return platformEndpoints(ctx, name);
  }
  StatusResult Status(const base::Context& ctx, const config::Config& cfg, const std::string& name) override {
    return platformStatus(ctx, name, cfg);
  }
};

class TunnelDriver final : public Driver {
 public:
  TunnelDriver(Kind kind, DriverDeps deps) : kind_(std::move(kind)), deps_(std::move(deps)) {}

  base::Result<std::vector<netlock::Endpoint>> Endpoints(const base::Context& ctx, const config::Config& cfg,
                                                         const std::string& name) override {
    if (cfg.DryRun) return std::vector<netlock::Endpoint>{};
    return platformTunnelEndpoints(ctx, kind_, name, deps_.helper);
  }
  StatusResult Status(const base::Context& ctx, const config::Config& cfg, const std::string& name) override {
    if (cfg.DryRun) return {false, "dry-run: skipping " + kind_ + " status", std::nullopt};
    return platformTunnelStatus(ctx, kind_, name, deps_);
  }

 private:
  Kind kind_;
  DriverDeps deps_;
};

class UnavailableDriver final : public Driver {
 public:
  explicit UnavailableDriver(Kind kind) : kind_(std::move(kind)) {}
  base::Result<std::vector<netlock::Endpoint>> Endpoints(const base::Context&, const config::Config&,
                                                         const std::string&) override {
    return std::vector<netlock::Endpoint>{};
  }
  StatusResult Status(const base::Context&, const config::Config&, const std::string&) override {
    return {false, kind_ + " tunnels are not supported on this system", std::nullopt};
  }

 private:
  Kind kind_;
};

}  // namespace

std::unique_ptr<Driver> selectDriver(const Kind& kind, const DriverDeps& deps) {
  if (kind == KindRAS) return std::make_unique<NativeDriver>();
  if (kind == KindOpenVPN || kind == KindWireGuard) return std::make_unique<TunnelDriver>(kind, deps);
  return std::make_unique<UnavailableDriver>(kind);
}

StatusResult platformStatus(const base::Context& ctx, const std::string& name, const config::Config& cfg) {
  if (cfg.DryRun) return {false, std::string("dry-run: skipping ") + rasToolName() + " status", std::nullopt};
  const RasListing listing = listActiveRasConnections(ctx);
  return interpretRasListing(name, listing.output, listing.error);
}

StatusResult interpretRasListing(const std::string& name, const std::string& output,
                                 const std::optional<base::Error>& runError) {
  // A failed run that still printed something is read like a successful
  // one: rasdial reports some conditions through its exit status.
  if (runError && output.empty()) return {false, std::string(rasToolName()) + " failed", runError};
  const std::string_view wanted = base::trimSpace(name);
  if (!wanted.empty()) {
    for (const auto& line : base::split(output, "\n")) {
      if (base::equalFold(base::trimSpace(line), wanted)) {
        return {true, "connected to " + std::string(wanted), std::nullopt};
      }
    }
    return {false, "not connected to " + std::string(wanted), std::nullopt};
  }
  if (base::contains(base::foldCase(output), "no connections")) return {false, "no connections", std::nullopt};
  return {true, "some connection active", std::nullopt};
}

}  // namespace monitor
