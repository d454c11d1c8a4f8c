// windows.h first: the other Win32 headers depend on it.
// clang-format off
#include <windows.h>
// clang-format on

#include <atomic>
#include <functional>
#include <mutex>

#include "base/fs.h"
#include "base/win.h"
#include "helperd/pipe_win.h"
#include "helperd/run.h"
#include "helperd/service_log_win.h"
#include "helperd/service_win.h"

namespace helperd {

Paths DefaultPaths() {
  std::string data = base::getEnv("ProgramData");
  if (data.empty()) data = R"(C:\ProgramData)";
  const auto dir = base::pathFromUTF8(data) / "Telvix" / "Helper";
  return Paths{R"(\\.\pipe\Telvix.Helper)", dir / "settings.json", dir / "lock.json"};
}

namespace {

// The one run of this process, as the Service Control Manager or the
// console's Ctrl+C handler reach it.
struct ServiceRun {
  std::mutex mu;
  base::Context ctx = base::Context::background().withCancel();
  Paths paths;
  SERVICE_STATUS_HANDLE status = nullptr;
  DWORD checkpoint = 0;
  int exitCode = 0;
};

ServiceRun& theRun() {
  static ServiceRun run;
  return run;
}

void report(DWORD state, DWORD exitCode = NO_ERROR) {
  ServiceRun& run = theRun();
  std::lock_guard lock(run.mu);
  if (run.status == nullptr) return;
  SERVICE_STATUS s{};
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = state;
  s.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  s.dwWin32ExitCode = exitCode == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  s.dwServiceSpecificExitCode = exitCode;
  const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  s.dwCheckPoint = pending ? ++run.checkpoint : 0;
  s.dwWaitHint = pending ? 20'000 : 0;
  SetServiceStatus(run.status, &s);
}

DWORD WINAPI controlHandler(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      report(SERVICE_STOP_PENDING);
      theRun().ctx.cancel();
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// Logs go to a file beside the settings (the service has no console and no
// journal) and to standard error; start, stop and errors to the Event Log.
int serve(const std::function<void()>& ready = {}) {
  ServiceRun& run = theRun();
  const win::EventReport events = win::SystemEventLog();
  // The settings and the lock record live in folders only LocalSystem and
  // Administrators may open, whatever the folder above them allows; the log
  // folder inside inherits that.
  if (auto r = win::SecureServiceFolders(run.paths); !r) {
    win::ServiceLog early = win::OpenServiceLog({}, events);
    early.logger.error("failed to secure the service's folders", {logging::Error(r.error())});
    return 1;
  }
  win::ServiceLog log = win::OpenServiceLog(run.paths.settingsFile.parent_path() / "logs", events);
  auto r = RunService(run.ctx, run.paths, log.logger, [&] {
    events(win::EventType::Info, "Telvix helper " + ServiceVersion() + " started");
    if (ready) ready();
  });
  int rc = 0;
  if (!r) {
    log.logger.error("telvix helper failed", {logging::Error(r.error())});
    rc = 1;
  } else {
    events(win::EventType::Info, "Telvix helper stopped");
  }
  log.close();
  return rc;
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
  ServiceRun& run = theRun();
  {
    std::lock_guard lock(run.mu);
    run.status = RegisterServiceCtrlHandlerExW(base::win::wide(ServiceName).c_str(), controlHandler, nullptr);
    if (run.status == nullptr) return;
  }
  // Running only once the saved lock is back in force: until then the
  // Service Control Manager shows the service as starting.
  report(SERVICE_START_PENDING);
  run.exitCode = serve([] { report(SERVICE_RUNNING); });
  report(SERVICE_STOPPED, static_cast<DWORD>(run.exitCode));
}

BOOL WINAPI consoleHandler(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      theRun().ctx.cancel();
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

// Started by the Service Control Manager the dispatcher takes over; started
// from a console ("telvix-helper run") it serves until Ctrl+C.
int RunPlatformService(const Paths& paths) {
  ServiceRun& run = theRun();
  run.paths = paths;
  std::wstring name = base::win::wide(ServiceName);
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), serviceMain}, {nullptr, nullptr}};
  if (StartServiceCtrlDispatcherW(table)) return run.exitCode;
  if (GetLastError() != ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
    std::fprintf(stderr, "telvix-helper: service dispatcher: %s\n", base::win::errorText(GetLastError()).c_str());
    return 1;
  }
  SetConsoleCtrlHandler(consoleHandler, TRUE);
  const int rc = serve();
  SetConsoleCtrlHandler(consoleHandler, FALSE);
  return rc;
}

}  // namespace helperd
