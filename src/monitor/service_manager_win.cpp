/*
 * Answers state and listing queries from the Service Control Manager. Query and List each open
 * their own manager handle, asking for just the access they need, and the handles close themselves
 * on every return path. List wraps the system enumeration in a lambda and hands it to
 * scm::listServices, which owns the buffer, the resume position and the prefix filter. Nothing is
 * kept between calls, so the single shared instance needs no lock.
 */
#include "monitor/service_manager_win.h"

#include <windows.h>

#include <cstring>
#include <memory>
#include <vector>

#include "base/text.h"
#include "base/win.h"
#include "monitor/service_manager.h"
#include "monitor/win_error.h"

namespace monitor {
namespace {

// Service handles must be released with CloseServiceHandle; CloseHandle does not accept them.
struct ScHandleCloser {
  void operator()(SC_HANDLE h) const { CloseServiceHandle(h); }
};
using ScHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ScHandleCloser>;

base::Result<ScHandle> openManager(DWORD access) {
  SC_HANDLE h = OpenSCManagerW(nullptr, nullptr, access);
  if (h == nullptr) return base::fail(base::wrap("open service manager", win32Error(GetLastError())));
  return ScHandle(h);
}

// UTF-16 with its terminator; nothing when the text holds a NUL, which no
// service name can.
std::optional<std::wstring> wideName(const std::string& name) {
  // c_str() ends at the first NUL, so without this check "a\0b" would query the service "a".
  if (name.find('\0') != std::string::npos) return std::nullopt;
  return base::win::wide(name);
}

class ScmServiceManager final : public ServiceManager {
 public:
  base::Result<ServiceState> Query(const base::Context&, const std::string& serviceName) override {
    auto scm = openManager(SC_MANAGER_CONNECT);
    if (!scm) return base::fail(scm.error());
    const auto wide = wideName(serviceName);
    if (!wide) return base::fail("invalid service name");
    ScHandle svc(OpenServiceW(scm->get(), wide->c_str(), SERVICE_QUERY_STATUS));
    if (!svc) {
      // Read the code before any other call can overwrite it. A missing service is an answer, not
      // an error.
      const DWORD code = GetLastError();
      if (code == ERROR_SERVICE_DOES_NOT_EXIST) return ServiceState::NotInstalled;
      return base::fail(base::wrap("open service", win32Error(code)));
    }
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(svc.get(), &status)) {
      return base::fail(base::wrap("query service", win32Error(GetLastError())));
    }
    switch (status.dwCurrentState) {
      case SERVICE_STOPPED:
        return ServiceState::Stopped;
      case SERVICE_RUNNING:
        return ServiceState::Running;
      default:
        return ServiceState::Other;
    }
  }

  base::Result<std::vector<std::string>> List(const base::Context&, const std::string& prefix) override {
    auto scm = openManager(SC_MANAGER_ENUMERATE_SERVICE);
    if (!scm) return base::fail(scm.error());
    // The lambda only borrows this handle. That holds because listServices runs to its end before
    // scm goes out of scope and does not keep the callable.
    SC_HANDLE h = scm->get();
    return scm::listServices(
        [h](std::uint8_t* buffer, std::uint32_t size, std::uint32_t* needed, std::uint32_t* returned,
            std::uint32_t* resume) -> std::uint32_t {
          // DWORD and std::uint32_t are different types, so their pointers do not convert; the
          // values pass through locals and are copied back even on failure, since ERROR_MORE_DATA
          // delivers records too.
          DWORD n = 0, r = 0, res = *resume;
          const BOOL ok = EnumServicesStatusExW(h, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL, buffer, size,
                                                &n, &r, &res, nullptr);
          const DWORD code = ok ? ERROR_SUCCESS : GetLastError();
          *needed = n;
          *returned = r;
          *resume = res;
          return code;
        },
        prefix);
  }
};

}  // namespace

std::shared_ptr<ServiceManager> NewPlatformServiceManager() {
  static const auto manager = std::make_shared<ScmServiceManager>();
  return manager;
}

namespace scm {

base::Result<std::vector<std::string>> listServices(const EnumCall& call, const std::string& prefix) {
  // 8-byte words keep the records' pointers aligned.
  std::vector<std::uint64_t> words(kInitialListBuffer / 8);
  // Zero starts the enumeration. It lives outside the loop so that each call goes on after the
  // records already taken, also when the buffer has grown in between.
  std::uint32_t resume = 0;
  std::vector<std::string> names;
  for (;;) {
    auto* buffer = reinterpret_cast<std::uint8_t*>(words.data());
    const auto size = static_cast<std::uint32_t>(words.size() * 8);
    std::uint32_t needed = 0;
    std::uint32_t returned = 0;
    const std::uint32_t code = call(buffer, size, &needed, &returned, &resume);
    if (code != ERROR_SUCCESS && code != ERROR_MORE_DATA) {
      return base::fail(base::wrap("enumerate services", win32Error(code)));
    }
    // Never trust a count that would run past the buffer.
    const std::uint32_t fits = size / sizeof(ENUM_SERVICE_STATUS_PROCESSW);
    if (returned > fits) returned = fits;
    const auto* records = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(buffer);
    for (std::uint32_t i = 0; i < returned; ++i) {
      const wchar_t* w = records[i].lpServiceName;
      if (w == nullptr) continue;
      const std::string name = base::win::utf8(w);
      const std::size_t cut = foldedPrefixLength(name, prefix);
      // The cut is a length within name, not prefix.size(), as folded matches can differ in byte
      // length. With the prefix "WireGuardTunnel$" (16 bytes), "WireGuardTunnel$home" yields
      // "home"; a name equal to the prefix is dropped.
      if (cut != std::string_view::npos && name.size() > cut) names.push_back(name.substr(cut));
    }
    if (code == ERROR_SUCCESS) return names;
    if (size >= needed) {
      // The buffer was big enough for the next record, so the manager must
      // have moved on; a call that returned nothing would loop forever.
      if (returned == 0) return base::fail("enumerate services: no progress");
      continue;
    }
    if (needed > kMaxListBuffer) return base::fail("enumerate services: result too large");
    // Rounds up to whole words: 70001 bytes needed gives 8751 words, or 70008 bytes. Overwriting
    // the old records is fine because their names were copied out above.
    words.assign((static_cast<std::size_t>(needed) + 7) / 8, 0);
  }
}

}  // namespace scm
}  // namespace monitor
