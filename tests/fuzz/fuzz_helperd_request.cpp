// Feeds arbitrary bytes, as a local user could send them, through the
// helper service's whole request path: decoding, policy and tunnel-spec
// validation and dispatch (with an in-memory firewall and no resolver).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "helperd/service.h"

namespace {

class NullFirewall final : public helperd::Firewall {
 public:
  base::Result<void> Apply(const helperd::LockPlan&) override { return base::ok(); }
  base::Result<void> Remove() override { return base::ok(); }
  base::Result<bool> Intact() override { return true; }
};

class NullLockStore final : public helperd::LockStore {
 public:
  base::Result<std::optional<helperd::LockPlan>> Load() override { return std::optional<helperd::LockPlan>{}; }
  base::Result<void> Save(const helperd::LockPlan&) override { return base::ok(); }
  base::Result<void> Clear() override { return base::ok(); }
};

class FixedSettings final : public helperd::SettingsStore {
 public:
  base::Result<std::optional<helperd::Settings>> Load() override {
    return std::optional<helperd::Settings>(helperd::Settings{"1000"});
  }
  base::Result<void> Save(const helperd::Settings&) override { return base::ok(); }
  base::Result<void> Remove() override { return base::ok(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto lock = std::make_shared<helperd::LockManager>(
      std::make_shared<NullFirewall>(), std::make_shared<NullLockStore>(), logging::Logger{},
      helperd::LockOptions{.lookup = [](const base::Context&, std::string_view, std::string_view)
                               -> base::Result<std::vector<netlock::IPBytes>> { return base::fail("no resolver"); }});
  static helperd::Service service(lock, std::make_shared<FixedSettings>(), helperd::NewUnsupportedTunnels(),
                                  logging::Logger{}, "fuzz");
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto reply = service.Handle(base::Context::background(), helperd::Peer{"1000", false}, line);
  if (reply.V != 1 || (!reply.OK && reply.Code.empty())) __builtin_trap();
  return 0;
}
