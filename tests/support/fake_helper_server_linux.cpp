/*
 * Serves scripted replies on a Unix stream socket. The acceptor thread polls the listening socket
 * together with a stop pipe and starts a worker for each accepted connection; the worker reads a
 * line, records it, calls the handler and sends the reply. The mutex guards the records, the
 * worker list and the set of open descriptors, but is not held during the handler, which may
 * therefore run on several threads at once.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "support/fake_helper_server.h"
#include "support/temp_dir.h"

namespace testsupport {

struct FakeHelperServer::Impl {
  Handler handler;
  TempDir dir;
  std::string path;
  int listenFd = -1;
  int stopPipe[2] = {-1, -1};
  std::thread acceptor;
  mutable std::mutex mu;
  std::vector<std::string> requests;
  std::set<int> open;
  std::vector<std::thread> workers;
  int accepted = 0;
  std::atomic<bool> stopping{false};

  // Bytes after the first line feed in the same read are dropped: "a\nb" is recorded as "a". A
  // client that closes without sending anything is recorded as an empty line. Recording comes
  // before the handler, so a client that has its reply also finds its request in requests().
  void serve(int fd) {
    std::string line;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
      if (auto lf = line.find('\n'); lf != std::string::npos) {
        line.resize(lf);
        break;
      }
    }
    {
      std::lock_guard lock(mu);
      requests.push_back(line);
    }
    const HelperReply reply = handler(line);
    std::size_t off = 0;
    while (off < reply.bytes.size()) {
      // MSG_NOSIGNAL turns a client that has already left into a failed send instead of a SIGPIPE
      // that would end the test program.
      const ssize_t n = ::send(fd, reply.bytes.data() + off, reply.bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    if (reply.hang) {
      while (::recv(fd, buf, sizeof buf, 0) > 0) {
      }
    }
    // Erasing and closing under one lock keeps the destructor from shutting down a descriptor
    // number that has since been reused.
    std::lock_guard lock(mu);
    open.erase(fd);
    ::close(fd);
  }

  void acceptLoop() {
    for (;;) {
      pollfd fds[2] = {{listenFd, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mu);
      ++accepted;
      open.insert(fd);
      workers.emplace_back([this, fd] { serve(fd); });
    }
  }
};

FakeHelperServer::FakeHelperServer(Handler handler, FakeHelperOptions) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->path = (impl_->dir.path() / "helper.sock").string();
  impl_->listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, impl_->path.c_str(), sizeof addr.sun_path - 1);
  if (::bind(impl_->listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl_->listenFd, 64) != 0 || ::pipe2(impl_->stopPipe, O_CLOEXEC) != 0) {
    std::abort();
  }
  impl_->acceptor = std::thread([this] { impl_->acceptLoop(); });
}

FakeHelperServer::~FakeHelperServer() {
  impl_->stopping = true;
  (void)!::write(impl_->stopPipe[1], "x", 1);
  // Once the acceptor has ended, no worker can be added. The shutdown then wakes workers blocked
  // in recv, and they are joined without the lock because each takes it to finish.
  impl_->acceptor.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mu);
    for (int fd : impl_->open) ::shutdown(fd, SHUT_RDWR);
    workers = std::move(impl_->workers);
  }
  for (auto& t : workers) t.join();
  ::close(impl_->listenFd);
  ::close(impl_->stopPipe[0]);
  ::close(impl_->stopPipe[1]);
}

const std::string& FakeHelperServer::endpoint() const {
  return impl_->path;
}

std::vector<std::string> FakeHelperServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

int FakeHelperServer::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

}  // namespace testsupport
