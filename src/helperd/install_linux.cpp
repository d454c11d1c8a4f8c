#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

base::Result<void> CheckRootOnlyChain(const std::filesystem::path& path) {
  std::error_code ec;
  // Links resolved: every folder the kernel walks to reach the file.
  const auto real = std::filesystem::canonical(path, ec);
  if (ec) return base::fail("check " + path.string() + ": " + ec.message());
  for (auto p = real;; p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return base::fail("check " + p.string() + ": " + std::strerror(errno));
    const bool othersWrite = (st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && st.st_gid != 0);
    if (st.st_uid != 0 || othersWrite) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      return base::fail(p.string() + " can be changed by users other than root (owner " + std::to_string(st.st_uid) +
                        ", group " + std::to_string(st.st_gid) + ", mode " + mode + ")");
    }
    if (p == p.root_path()) return base::ok();
  }
}

namespace {

// The helper the service runs: the packaged one in place, or a copy in
// the install folder. Either way nobody but root may change it or a
// folder on its way, or the service would run what they put there.
base::Result<std::string> placeHelper(const InstallRequest& req, std::string& done) {
  std::filesystem::path self = req.self;
  if (self.empty()) {
    auto own = selfPath();
    if (!own) return base::fail(own.error());
    self = *own;
  }
  std::error_code ec;
  if (std::filesystem::equivalent(self, PackagedHelperPath, ec)) {
    if (auto r = CheckRootOnlyChain(PackagedHelperPath); !r) {
      return base::fail(base::wrap("refusing to register " + std::string(PackagedHelperPath), r.error()));
    }
    return std::string(PackagedHelperPath);
  }
  const std::filesystem::path dir = req.installDir.empty() ? std::filesystem::path(DefaultInstallDir) : req.installDir;
  const std::filesystem::path target = dir / "telvix-helper";
  // Folders made here get root's 0755 whatever the umask; the chain is
  // checked before a byte is written into it.
  std::vector<std::filesystem::path> missing;
  for (auto p = dir; !p.empty() && !std::filesystem::exists(p, ec); p = p.parent_path()) missing.push_back(p);
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::fail("create " + dir.string() + ": " + ec.message());
  for (const auto& p : missing) ::chmod(p.c_str(), 0755);
  if (auto r = CheckRootOnlyChain(dir); !r)
    return base::fail(base::wrap("refusing to install into " + dir.string(), r.error()));
  if (auto r = CopyFileAtomic(self, target, 0755); !r) return base::fail(base::wrap("install the helper", r.error()));
  if (auto r = CheckRootOnlyChain(target); !r) {
    return base::fail(base::wrap("refusing to register " + target.string(), r.error()));
  }
  done += "Installed the helper as " + target.string() + "\n";
  return target.string();
}

}  // namespace

base::Result<std::string> InstallService(const InstallRequest& req) {
  if (::geteuid() != 0) return base::fail("must run as root (through pkexec or sudo)");
  if (!validPrincipal(req.principal)) return base::fail("invalid user id " + req.principal);
  std::string done;
  auto saveSettings = [&]() -> base::Result<void> {
    if (auto r = NewFileSettingsStore(req.paths.settingsFile)->Save(Settings{req.principal}); !r) {
      return base::fail(base::wrap("save settings", r.error()));
    }
    done += "Allowed user " + req.principal + " (settings in " + req.paths.settingsFile.string() + ")\n";
    return base::ok();
  };
  // A distribution package brings its own unit and helper: the user is all
  // there is to record, and the running service reads it at the next
  // request.
  for (const auto& d : req.packagedUnitDirs) {
    std::error_code ec;
    const auto packaged = d / kUnitName;
    if (!std::filesystem::exists(packaged, ec)) continue;
    if (auto r = saveSettings(); !r) return base::fail(r.error());
    done += "The packaged unit " + packaged.string() + " runs the helper; nothing else to install\n";
    return done;
  }
  auto helper = placeHelper(req, done);
  if (!helper) return base::fail(helper.error());
  if (auto r = saveSettings(); !r) return base::fail(r.error());
  if (!SystemdRunning()) {
    done += "systemd is not running: no service unit installed; start the helper as root with: " + *helper + " run\n";
    return done;
  }
  // The unit runs the service with its default paths.
  auto unit = UnitFileText(*helper, DefaultPaths().endpoint);
  if (!unit) return base::fail(unit.error());
  const auto unitFile = req.unitDir / kUnitName;
  if (auto r = base::writeFileAtomic(unitFile, *unit); !r) return base::fail(base::wrap("write unit", r.error()));
  done += "Installed " + unitFile.string() + "\n";
  if (auto r = systemctl({"daemon-reload"}); !r) return base::fail(r.error());
  if (auto r = systemctl({"enable", kUnitName}); !r) return base::fail(r.error());
  // A running service goes on with the copy just installed; its tunnels
  // and a strict lock stay across the restart.
  if (auto r = systemctl({"restart", kUnitName}); !r) return base::fail(r.error());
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
  // The copy install made; a packaged helper is the package's to remove.
  const std::filesystem::path dir = req.installDir.empty() ? std::filesystem::path(DefaultInstallDir) : req.installDir;
  if (std::filesystem::remove(dir / "telvix-helper", ec)) {
    done += "Removed " + (dir / "telvix-helper").string() + "\n";
    std::filesystem::remove(dir, ec);  // only when nothing else is in it
  }
  return done;
}

}  // namespace helperd
