// Feeds arbitrary bytes, as a local user could send them, through the
// helper service's whole request path: decoding, policy and tunnel-spec
// validation and dispatch (with an in-memory firewall and no resolver).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "helperd/service.h"
#include "support/fake_helperd.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto firewall = [] {
    auto f = std::make_shared<helperd::testing::FakeFirewall>();
    f->keepApplied = false;
    return f;
  }();
  static auto settings = [] {
    auto s = std::make_shared<helperd::testing::MemorySettings>();
    s->value = helperd::Settings{"1000"};
    return s;
  }();
  static auto lock = std::make_shared<helperd::LockManager>(
      firewall, std::make_shared<helperd::testing::MemoryLockStore>(), logging::Logger{},
      helperd::LockOptions{.lookup = [](const base::Context&, std::string_view, std::string_view)
                               -> base::Result<std::vector<netlock::IPBytes>> { return base::fail("no resolver"); }});
  static helperd::Service service(lock, settings, helperd::NewUnsupportedTunnels(), logging::Logger{}, "fuzz");
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto reply = service.Handle(base::Context::background(), helperd::Peer{"1000", false}, line);
  if (reply.V != 1 || (!reply.OK && reply.Code.empty())) __builtin_trap();
  return 0;
}
