#include <chrono>

#include "base/process.h"
#include "base/text.h"
#include "monitor/driver.h"
#include "ras/nmcli.h"

namespace monitor {

const char* rasToolName() {
  return "nmcli";
}

RasListing listActiveRasConnections(const base::Context& ctx) {
  auto bounded = ctx.withTimeout(std::chrono::seconds(10));
  base::RunOutput run =
      base::runProcess(bounded, "nmcli", {"-t", "-f", "NAME,TYPE,STATE", "connection", "show", "--active"});
  bounded.cancel();
  // nmcli reports failures only through its exit status and an error text,
  // which is no connection list: a failed run is a failed check here.
  if (run.error) return {std::string(), std::move(run.error)};
  return {ras::activeVPNListing(run.output), std::nullopt};
}

}  // namespace monitor
