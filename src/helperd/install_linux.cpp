#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "base/fs.h"
#include "base/process.h"
#include "helperd/install.h"
#include "helperd/lock.h"
#include "helperd/platform.h"
#include "helperd/store.h"
#include "helperd/tunnels.h"
#include "ipc/protocol.h"

namespace helperd {

namespace {

constexpr const char* kUnitName = "telvix-helper.service";

base::Result<std::string> selfPath() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::fail("find own executable: " + ec.message());
  return exe.string();
}

base::Result<void> systemctl(const std::vector<std::string>& args) {
  auto out = base::runProcess(base::Context::background().withTimeout(std::chrono::seconds(60)), "systemctl", args);
  if (out.error) return base::fail(base::wrap("systemctl " + args.front(), *out.error));
  return base::ok();
}

// Asks a running service to release its lock, as root, over its socket, so
// that it does not restore the rules uninstall is about to remove.
void askRunningServiceToUnlock(const std::string& endpoint) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (endpoint.size() < sizeof addr.sun_path) {
    std::memcpy(addr.sun_path, endpoint.data(), endpoint.size());
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      const std::string line = std::string(R"({"v":1,"op":"unlock"})") + "\n";
      if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
        char buf[512];
        (void)!::recv(fd, buf, sizeof buf, 0);
      }
    }
  }
  ::close(fd);
}

}  // namespace

bool SystemdRunning() {
  struct stat st {};
  return ::lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

base::Result<std::string> InstallService(const InstallRequest& req) {
  if (::geteuid() != 0) return base::fail("must run as root (through pkexec or sudo)");
  if (!validPrincipal(req.principal)) return base::fail("invalid user id " + req.principal);
  std::string done;
  if (auto r = NewFileSettingsStore(req.paths.settingsFile)->Save(Settings{req.principal}); !r) {
    return base::fail(base::wrap("save settings", r.error()));
  }
  done += "Allowed user " + req.principal + " (settings in " + req.paths.settingsFile.string() + ")\n";
  if (!SystemdRunning()) {
    auto self = selfPath();
    done += "systemd is not running: no service unit installed; start the helper as root with: " +
            (self ? *self : std::string("telvix-helper")) + " run\n";
    return done;
  }
  auto self = selfPath();
  if (!self) return base::fail(self.error());
  // The unit runs the service with its default paths.
  auto unit = UnitFileText(*self, DefaultPaths().endpoint);
  if (!unit) return base::fail(unit.error());
  const auto unitFile = req.unitDir / kUnitName;
  if (auto r = base::writeFileAtomic(unitFile, *unit); !r) return base::fail(base::wrap("write unit", r.error()));
  done += "Installed " + unitFile.string() + "\n";
  if (auto r = systemctl({"daemon-reload"}); !r) return base::fail(r.error());
  if (auto r = systemctl({"enable", "--now", kUnitName}); !r) return base::fail(r.error());
  done += "Enabled and started " + std::string(kUnitName) + "\n";
  return done;
}

base::Result<std::string> UninstallService(const InstallRequest& req) {
  if (::geteuid() != 0) return base::fail("must run as root (through pkexec or sudo)");
  std::string done;
  askRunningServiceToUnlock(req.paths.endpoint);
  const auto unitFile = req.unitDir / kUnitName;
  std::error_code ec;
  if (SystemdRunning() && std::filesystem::exists(unitFile, ec)) {
    if (auto r = systemctl({"disable", "--now", kUnitName}); !r) return base::fail(r.error());
    done += "Stopped and disabled " + std::string(kUnitName) + "\n";
  }
  // Whatever the running service did, no rules and no saved lock remain.
  auto firewall = NewPlatformFirewall();
  if (!firewall) return base::fail(firewall.error());
  if (auto r = (*firewall)->Remove(); !r) return base::fail(base::wrap("release network lock", r.error()));
  if (auto r = NewFileLockStore(req.paths.lockFile)->Clear(); !r) return base::fail(r.error());
  done += "Network lock released\n";
  if (auto r = NewPlatformTunnels({.root = req.paths.tunnelsDir, .logger = {}})->StopAll(base::Context::background());
      !r)
    return base::fail(r.error());
  done += "Tunnels stopped\n";
  if (std::filesystem::remove(unitFile, ec)) {
    done += "Removed " + unitFile.string() + "\n";
    if (SystemdRunning()) (void)systemctl({"daemon-reload"});
  }
  if (auto r = NewFileSettingsStore(req.paths.settingsFile)->Remove(); !r) return base::fail(r.error());
  done += "Removed settings " + req.paths.settingsFile.string() + "\n";
  return done;
}

}  // namespace helperd
