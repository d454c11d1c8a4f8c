#include <chrono>

#include "base/fs.h"
#include "base/process.h"
#include "monitor/code_page.h"
#include "monitor/driver.h"

namespace monitor {

const char* rasToolName() {
  return "rasdial";
}

std::string rasdialPath() {
  std::string root = base::getEnv("SystemRoot");
  if (root.empty()) root = "C:\\Windows";
  return root + "\\System32\\rasdial.exe";
}

RasListing listActiveRasConnections(const base::Context& ctx) {
  // Without arguments rasdial lists the active connections, one name per line.
  auto bounded = ctx.withTimeout(std::chrono::seconds(10));
  base::RunOutput run = base::runProcess(bounded, rasdialPath(), {});
  bounded.cancel();
  // Into a pipe rasdial prints in the OEM code page; entry names with
  // letters outside ASCII only match once decoded.
  return {utf8FromCodePage(run.output, kOEMCodePage), std::move(run.error)};
}

}  // namespace monitor
