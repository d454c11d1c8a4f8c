#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "app/signals.h"

namespace app {
namespace {

// The handler only writes to a pipe; everything else happens on the
// watcher thread, where it is safe to take locks.
int gSignalPipe = -1;

void onSignal(int) {
  const char b = 1;
  [[maybe_unused]] auto n = ::write(gSignalPipe, &b, 1);
}

}  // namespace

struct InterruptContext::Impl {
  int signalPipe[2] = {-1, -1};
  int stopPipe[2] = {-1, -1};
  struct sigaction oldInt {};
  struct sigaction oldTerm {};
  std::thread watcher;
  bool released = false;
};

InterruptContext::InterruptContext() : ctx_(base::Context::background().withCancel()), impl_(std::make_unique<Impl>()) {
  if (::pipe2(impl_->signalPipe, O_CLOEXEC | O_NONBLOCK) != 0 || ::pipe2(impl_->stopPipe, O_CLOEXEC) != 0) return;
  gSignalPipe = impl_->signalPipe[1];
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &impl_->oldInt);
  ::sigaction(SIGTERM, &sa, &impl_->oldTerm);
  const int sigFd = impl_->signalPipe[0];
  const int stopFd = impl_->stopPipe[0];
  impl_->watcher = std::thread([ctx = ctx_, sigFd, stopFd] {
    pollfd fds[2] = {{sigFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0) {
    }
    if (fds[0].revents & POLLIN) ctx.cancel();
  });
}

void InterruptContext::release() {
  if (impl_->released) return;
  impl_->released = true;
  ctx_.cancel();
  ::sigaction(SIGINT, &impl_->oldInt, nullptr);
  ::sigaction(SIGTERM, &impl_->oldTerm, nullptr);
  if (impl_->stopPipe[1] >= 0) {
    const char b = 1;
    [[maybe_unused]] auto n = ::write(impl_->stopPipe[1], &b, 1);
  }
  if (impl_->watcher.joinable()) impl_->watcher.join();
  gSignalPipe = -1;
  for (int fd : {impl_->signalPipe[0], impl_->signalPipe[1], impl_->stopPipe[0], impl_->stopPipe[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

InterruptContext::~InterruptContext() { release(); }

}  // namespace app
