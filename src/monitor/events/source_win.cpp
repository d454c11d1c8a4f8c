// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <ras.h>
// clang-format on

#include <mutex>
#include <thread>

#include "base/win.h"
#include "monitor/events/source.h"

namespace monitor::events {
namespace {

base::Error failure(const char* what, DWORD code) {
  return base::Error(std::string(what) + ": " + base::win::errorText(code));
}

// Interface and unicast address changes from the IP Helper, which calls
// back on threads of the system's pool, and RAS connects and disconnects,
// which set an event that a thread of this source waits for.
class WindowsSource final : public Source {
 public:
  ~WindowsSource() override { Stop(); }

  base::Result<void> Start(std::function<void()> changed, std::function<void(const base::Error&)>) override {
    {
      std::lock_guard lock(mu_);
      changed_ = std::move(changed);
      stopped_ = false;
    }
    DWORD rc = NotifyIpInterfaceChange(AF_UNSPEC, &WindowsSource::onInterface, this, FALSE, &ifHandle_);
    if (rc != NO_ERROR) {
      ifHandle_ = nullptr;
      Stop();
      return base::fail(failure("watch interface changes", rc));
    }
    rc = NotifyUnicastIpAddressChange(AF_UNSPEC, &WindowsSource::onAddress, this, FALSE, &addrHandle_);
    if (rc != NO_ERROR) {
      addrHandle_ = nullptr;
      Stop();
      return base::fail(failure("watch address changes", rc));
    }
    // RAS notices are a bonus: an L2TP or SSTP connection also has an
    // interface whose going is reported above. Without RAS (a system
    // without the service) the IP Helper's notices suffice.
    rasEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    stopEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (rasEvent_ != nullptr && stopEvent_ != nullptr &&
        RasConnectionNotificationW(reinterpret_cast<HRASCONN>(INVALID_HANDLE_VALUE), rasEvent_,
                                   RASCN_Connection | RASCN_Disconnection) == ERROR_SUCCESS) {
      rasThread_ = std::thread([this] { waitForRas(); });
    }
    return base::ok();
  }

  void Stop() override {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    if (ifHandle_ != nullptr) CancelMibChangeNotify2(ifHandle_);
    if (addrHandle_ != nullptr) CancelMibChangeNotify2(addrHandle_);
    ifHandle_ = addrHandle_ = nullptr;
    if (rasThread_.joinable()) {
      SetEvent(stopEvent_);
      rasThread_.join();
    }
    if (rasEvent_ != nullptr) CloseHandle(rasEvent_);
    if (stopEvent_ != nullptr) CloseHandle(stopEvent_);
    rasEvent_ = stopEvent_ = nullptr;
  }

 private:
  static VOID NETIOAPI_API_ onInterface(PVOID self, PMIB_IPINTERFACE_ROW, MIB_NOTIFICATION_TYPE) {
    static_cast<WindowsSource*>(self)->notify();
  }
  static VOID NETIOAPI_API_ onAddress(PVOID self, PMIB_UNICASTIPADDRESS_ROW, MIB_NOTIFICATION_TYPE) {
    static_cast<WindowsSource*>(self)->notify();
  }

  // A callback that races Stop finds the source stopped and does nothing,
  // so none reaches the monitor once Stop has returned.
  void notify() {
    std::lock_guard lock(mu_);
    if (!stopped_ && changed_) changed_();
  }

  void waitForRas() {
    const HANDLE handles[2] = {stopEvent_, rasEvent_};
    for (;;) {
      const DWORD got = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
      if (got != WAIT_OBJECT_0 + 1) return;
      notify();
    }
  }

  std::mutex mu_;
  std::function<void()> changed_;
  bool stopped_ = true;
  HANDLE ifHandle_ = nullptr;
  HANDLE addrHandle_ = nullptr;
  HANDLE rasEvent_ = nullptr;
  HANDLE stopEvent_ = nullptr;
  std::thread rasThread_;
};

}  // namespace

std::unique_ptr<Source> NewPlatformSource() {
  return std::make_unique<WindowsSource>();
}

}  // namespace monitor::events
