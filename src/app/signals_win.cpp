#include <windows.h>

#include <chrono>
#include <mutex>
#include <optional>

#include "app/signals.h"

namespace app {
namespace {

std::mutex gMu;
std::optional<base::Context> gCtx;
std::optional<base::Event> gReleased;

BOOL WINAPI onConsoleEvent(DWORD type) {
  std::optional<base::Event> released;
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT: {
      std::lock_guard lock(gMu);
      if (gCtx) gCtx->cancel();
      return TRUE;
    }
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      {
        std::lock_guard lock(gMu);
        if (gCtx) gCtx->cancel();
        released = gReleased;
      }
      // Windows ends the process when this handler returns (and after about
      // five seconds in any case): wait for the orderly shutdown, which
      // releases the network lock.
      if (released) released->waitFor(std::chrono::milliseconds(4500));
      return TRUE;
    }
    default:
      return FALSE;
  }
}

}  // namespace

struct InterruptContext::Impl {
  bool released = false;
};

InterruptContext::InterruptContext() : ctx_(base::Context::background().withCancel()), impl_(std::make_unique<Impl>()) {
  {
    std::lock_guard lock(gMu);
    gCtx = ctx_;
    gReleased = base::Event();
  }
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

void InterruptContext::release() {
  if (impl_->released) return;
  impl_->released = true;
  ctx_.cancel();
  SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  std::lock_guard lock(gMu);
  if (gReleased) gReleased->set();
  gCtx.reset();
  gReleased.reset();
}

InterruptContext::~InterruptContext() { release(); }

}  // namespace app
