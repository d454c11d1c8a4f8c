#include <memory>
#include <mutex>
#include <thread>

#include "netlock/policy.h"
#include "netlock/resolver_os.h"

namespace netlock {

base::Result<std::vector<IPBytes>> systemLookup(const base::Context& ctx, std::string_view network,
                                                std::string_view host) {
  LookupFamily family;
  if (network == "ip") {
    family = LookupFamily::Any;
  } else if (network == "ip4") {
    family = LookupFamily::V4;
  } else if (network == "ip6") {
    family = LookupFamily::V6;
  } else {
    return base::fail("unknown network " + std::string(network));
  }
  if (auto err = ctx.err()) return base::fail(*err);

  // The OS call cannot be interrupted, so it runs on its own thread; when the
  // context ends first the answer is abandoned and the thread finishes alone.
  struct Shared {
    std::mutex mu;
    std::optional<base::Result<std::vector<IPBytes>>> result;
    base::Event done;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, name = std::string(host), family] {
    auto r = osLookup(name, family);
    {
      std::lock_guard lock(shared->mu);
      shared->result = std::move(r);
    }
    shared->done.set();
  }).detach();
  if (!shared->done.wait(ctx)) {
    if (auto err = ctx.err()) return base::fail(*err);
  }
  std::lock_guard lock(shared->mu);
  return std::move(*shared->result);
}

}  // namespace netlock
