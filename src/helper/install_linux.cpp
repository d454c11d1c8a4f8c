#include <unistd.h>

#include <filesystem>

#include "base/fs.h"
#include "base/process.h"
#include "base/text.h"
#include "helper/install.h"

namespace helper {

const char* const HelperBinaryName = "telvix-helper";

base::Result<std::string> CurrentUserPrincipal() {
  return std::to_string(::getuid());
}

HelperSearch NewPlatformHelperSearch() {
  HelperSearch s;
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) s.exeDir = base::utf8FromPath(exe.parent_path());
  s.installDirs = {"/usr/libexec/telvix", "/usr/lib/telvix"};
  const auto cwd = std::filesystem::current_path(ec);
  if (!ec) s.workDir = base::utf8FromPath(cwd);
  if (const std::string path = base::getEnv("PATH"); !path.empty()) s.pathDirs = base::split(path, ":");
  return s;
}

// pkexec asks for the administrator's password through the desktop's
// authentication agent and only then starts the program, so the outcome of
// the prompt is known only once it returns: it is waited for, and a refusal
// (exit status 126) or a failed start is reported.
ElevatedLauncher NewPlatformElevatedLauncher() {
  return [](const std::string& program, const std::vector<std::string>& args) -> base::Result<void> {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    auto out = base::runProcess(base::Context::background(), "pkexec", argv);
    if (out.error) return base::fail(base::wrap("pkexec", *out.error));
    return base::ok();
  };
}

}  // namespace helper
