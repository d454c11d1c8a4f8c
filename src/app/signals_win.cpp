#include <windows.h>

#include <mutex>
#include <optional>

#include "app/signals.h"

namespace app {
namespace {

std::mutex gMu;
std::optional<base::Context> gCtx;

BOOL WINAPI onConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      std::lock_guard lock(gMu);
      if (gCtx) gCtx->cancel();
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
  }
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

void InterruptContext::release() {
  if (impl_->released) return;
  impl_->released = true;
  ctx_.cancel();
  SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  std::lock_guard lock(gMu);
  gCtx.reset();
}

InterruptContext::~InterruptContext() { release(); }

}  // namespace app
