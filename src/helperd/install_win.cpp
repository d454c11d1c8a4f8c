// windows.h first: the other Win32 headers depend on it.
// clang-format off
#include <windows.h>
// clang-format on

#include <chrono>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/win.h"
#include "helperd/install.h"
#include "helperd/pipe_win.h"
#include "helperd/platform.h"
#include "helperd/sc_handle_win.h"
#include "helperd/service_log_win.h"
#include "helperd/service_win.h"
#include "helperd/store.h"
#include "helperd/tunnels.h"

namespace helperd {

namespace {

using win::ScHandle;

base::Error lastError(std::string_view what) {
  return base::Error(std::string(what) + ": " + base::win::errorText(GetLastError()));
}

base::Result<std::string> selfPath() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return base::fail(lastError("find own executable"));
    if (n < buf.size()) return base::win::utf8(std::wstring_view(buf.data(), n));
    if (buf.size() >= 32768) return base::fail("find own executable: path too long");
    buf.resize(buf.size() * 2);
  }
}

base::Result<SC_HANDLE> openManager() {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
  if (scm == nullptr) {
    if (GetLastError() == ERROR_ACCESS_DENIED) return base::fail("must run as administrator (elevated)");
    return base::fail(lastError("open the Service Control Manager"));
  }
  return scm;
}

// Waits until the service reaches `state`, at most 30 s; the state it was
// last seen in.
SERVICE_STATUS waitFor(SC_HANDLE svc, DWORD state) {
  SERVICE_STATUS s{};
  for (int i = 0; i < 300; ++i) {
    if (!QueryServiceStatus(svc, &s)) break;
    if (s.dwCurrentState == state) break;
    // Waiting to run, a service that stopped will not get there.
    if (state == SERVICE_RUNNING && s.dwCurrentState == SERVICE_STOPPED && i > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return s;
}

// Stops a running service and waits for it; not running is no error.
base::Result<bool> stopService(SC_HANDLE svc) {
  SERVICE_STATUS s{};
  if (!ControlService(svc, SERVICE_CONTROL_STOP, &s)) {
    const DWORD err = GetLastError();
    if (err == ERROR_SERVICE_NOT_ACTIVE) return false;
    return base::fail("stop service: " + base::win::errorText(err));
  }
  if (waitFor(svc, SERVICE_STOPPED).dwCurrentState != SERVICE_STOPPED) {
    return base::fail("stop service: it did not stop within 30 seconds");
  }
  return true;
}

}  // namespace

base::Result<std::string> ServiceCommandLine(const std::string& exePath) {
  if (exePath.empty() || exePath.find('"') != std::string::npos) {
    return base::fail("helper path cannot be quoted: " + exePath);
  }
  return "\"" + exePath + "\" run";
}

namespace {

std::filesystem::path programFilesTelvix() {
  std::string pf = base::getEnv("ProgramFiles");
  if (pf.empty()) pf = R"(C:\Program Files)";
  return base::pathFromUTF8(pf) / "Telvix";
}

std::filesystem::path installDirOf(const InstallRequest& req) {
  return req.installDir.empty() ? programFilesTelvix() : req.installDir;
}

bool samePath(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  return std::filesystem::equivalent(a, b, ec);
}

// The helper the service runs: where the program's installer put it under
// %ProgramFiles%\Telvix, in place, or else a copy in the install folder.
// Either way only administrators may change it or a folder on its way, or
// the service would run as LocalSystem what someone else put there.
base::Result<std::string> placeHelper(const InstallRequest& req, const std::filesystem::path& self,
                                      const win::Trust& trust, std::string& done) {
  const auto dir = installDirOf(req);
  const auto target = dir / "telvix-helper.exe";
  for (const auto& installed : {target, programFilesTelvix() / "Helper" / "telvix-helper.exe"}) {
    if (!samePath(self, installed)) continue;
    if (auto r = win::CheckAdminOnlyChain(self, trust); !r) {
      return base::fail(base::wrap("refusing to register " + base::utf8FromPath(self), r.error()));
    }
    return base::utf8FromPath(self);
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::fail("create " + base::utf8FromPath(dir) + ": " + ec.message());
  if (auto r = win::CheckAdminOnlyChain(dir, trust, 1); !r) {
    return base::fail(base::wrap("refusing to install into " + base::utf8FromPath(dir), r.error()));
  }
  if (auto r = CopyFileAtomic(self, target, 0755); !r) return base::fail(base::wrap("install the helper", r.error()));
  if (auto r = win::CheckAdminOnlyChain(target, trust); !r) {
    return base::fail(base::wrap("refusing to register " + base::utf8FromPath(target), r.error()));
  }
  done += "Installed the helper as " + base::utf8FromPath(target) + "\n";
  return base::utf8FromPath(target);
}

}  // namespace

base::Result<std::string> InstallService(const InstallRequest& req) {
  if (!validPrincipal(req.principal)) return base::fail("invalid user SID " + req.principal);
  auto scmHandle = openManager();
  if (!scmHandle) return base::fail(scmHandle.error());
  ScHandle scm(*scmHandle);
  std::filesystem::path self = req.self;
  if (self.empty()) {
    auto own = selfPath();
    if (!own) return base::fail(own.error());
    self = base::pathFromUTF8(*own);
  }
  const win::Trust trust = win::Trust::ForThisProcess();

  std::string done;
  const std::wstring name = base::win::wide(ServiceName);
  const std::wstring display = base::win::wide(ServiceDisplayName);
  // A running service is stopped first: its program may be the file the
  // copy replaces, and it serves the pipe for the user it started with.
  ScHandle svc(OpenServiceW(scm.h, name.c_str(), SERVICE_ALL_ACCESS));
  if (svc.h != nullptr) {
    auto stopped = stopService(svc.h);
    if (!stopped) return base::fail(stopped.error());
    if (*stopped) done += "Stopped the running service to take the new settings\n";
  } else if (GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST) {
    return base::fail(lastError("open service"));
  }
  auto helper = placeHelper(req, self, trust, done);
  if (!helper) return base::fail(done + helper.error().message());
  auto cmd = ServiceCommandLine(*helper);
  if (!cmd) return base::fail(cmd.error());
  if (auto r = win::RegisterEventLogSource(*helper); !r) return base::fail(done + r.error().message());

  if (auto r = win::SecureServiceFolders(req.paths); !r) return base::fail(done + r.error().message());
  if (auto r = NewFileSettingsStore(req.paths.settingsFile)->Save(Settings{req.principal}); !r) {
    return base::fail(base::wrap("save settings", r.error()));
  }
  done += "Allowed user " + req.principal + " (settings in " + base::utf8FromPath(req.paths.settingsFile) + ")\n";

  const std::wstring command = base::win::wide(*cmd);
  if (svc.h == nullptr) {
    // LocalSystem (no account given), started at boot so that a saved
    // strict lock is back in force early.
    svc.h = CreateServiceW(scm.h, name.c_str(), display.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                           SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, nullptr,
                           nullptr, nullptr);
    if (svc.h == nullptr) return base::fail(lastError("create service"));
    done += "Registered service " + std::string(ServiceName) + " (" + *cmd + ")\n";
  } else {
    if (!ChangeServiceConfigW(svc.h, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                              command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, display.c_str())) {
      return base::fail(lastError("update service"));
    }
    done += "Updated service " + std::string(ServiceName) + " (" + *cmd + ")\n";
  }
  std::wstring description = L"Holds the Telvix network lock and runs its tunnels.";
  SERVICE_DESCRIPTIONW desc{description.data()};
  (void)ChangeServiceConfig2W(svc.h, SERVICE_CONFIG_DESCRIPTION, &desc);
  // Restarted after a crash, like systemd's Restart=on-failure.
  SC_ACTION actions[3] = {{SC_ACTION_RESTART, 1000}, {SC_ACTION_RESTART, 1000}, {SC_ACTION_RESTART, 5000}};
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = 86400;
  failure.cActions = 3;
  failure.lpsaActions = actions;
  (void)ChangeServiceConfig2W(svc.h, SERVICE_CONFIG_FAILURE_ACTIONS, &failure);

  // The database is locked for a moment while the SCM itself starts
  // services (at boot, or right after an update); that passes.
  for (int attempt = 0;; ++attempt) {
    if (StartServiceW(svc.h, 0, nullptr) || GetLastError() == ERROR_SERVICE_ALREADY_RUNNING) break;
    if (GetLastError() != ERROR_SERVICE_DATABASE_LOCKED || attempt >= 100) {
      return base::fail(done + lastError("start service").message());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const SERVICE_STATUS st = waitFor(svc.h, SERVICE_RUNNING);
  if (st.dwCurrentState == SERVICE_STOPPED) {
    const DWORD code =
        st.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR ? st.dwServiceSpecificExitCode : st.dwWin32ExitCode;
    return base::fail(done + "start service: it stopped at once (exit code " + std::to_string(code) + ")");
  }
  if (st.dwCurrentState != SERVICE_RUNNING) {
    return base::fail(done + "start service: it did not report running within 30 seconds");
  }
  done += "Started service " + std::string(ServiceName) + "\n";
  return done;
}

base::Result<std::string> UninstallService(const InstallRequest& req) {
  auto scmHandle = openManager();
  if (!scmHandle) return base::fail(scmHandle.error());
  ScHandle scm(*scmHandle);
  std::string done;
  ScHandle svc(OpenServiceW(scm.h, base::win::wide(ServiceName).c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
  if (svc.h != nullptr) {
    // A stopped service has released a lock that is not strict; a strict
    // one is removed below with the rest of our filters.
    auto stopped = stopService(svc.h);
    if (!stopped) return base::fail(stopped.error());
    if (*stopped) done += "Stopped service " + std::string(ServiceName) + "\n";
    if (!DeleteService(svc.h) && GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE) {
      return base::fail(lastError("delete service"));
    }
    done += "Removed service " + std::string(ServiceName) + "\n";
  } else if (GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST) {
    return base::fail(lastError("open service"));
  }
  // The filters go last but do not stop the rest: a second uninstall can
  // still remove them once the filtering engine answers.
  std::optional<base::Error> lockError;
  if (auto firewall = NewPlatformFirewall(); !firewall) {
    lockError = base::wrap("release network lock", firewall.error());
  } else if (auto r = (*firewall)->Remove(); !r) {
    lockError = base::wrap("release network lock", r.error());
  }
  if (auto r = NewFileLockStore(req.paths.lockFile)->Clear(); !r) return base::fail(done + r.error().message());
  if (!lockError) done += "Network lock released\n";
  if (auto r = NewPlatformTunnels({.root = req.paths.tunnelsDir, .logger = {}})->StopAll(base::Context::background());
      !r) {
    return base::fail(done + r.error().message());
  }
  done += "Tunnels stopped\n";
  if (auto r = NewFileSettingsStore(req.paths.settingsFile)->Remove(); !r) {
    return base::fail(done + r.error().message());
  }
  done += "Removed settings " + base::utf8FromPath(req.paths.settingsFile) + "\n";
  if (auto r = win::UnregisterEventLogSource(); !r) return base::fail(done + r.error().message());
  if (lockError) return base::fail(done + lockError->message());
  return done;
}

}  // namespace helperd
