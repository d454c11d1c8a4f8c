/*
 * Serves scripted replies on a named pipe with overlapped I/O, so that every wait for a
 * connection, a read or a write can also be ended by one stop event. The acceptor holds one
 * instance ready for the next client; when a client connects, it creates the following instance
 * and gives the connected one to a worker thread, which closes it after the reply. The mutex
 * guards the records and the worker list, but is not held during the handler, which may run on
 * several threads at once.
 */
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/random.h"
#include "base/text.h"
#include "support/fake_helper_server.h"

namespace testsupport {

namespace {

// Waits for an overlapped operation or the stop event; false when stopped
// (the operation is cancelled) or when it failed.
bool finish(HANDLE h, OVERLAPPED& ov, BOOL started, HANDLE stop, DWORD& n) {
  if (!started && GetLastError() != ERROR_IO_PENDING) return false;
  HANDLE waits[2] = {ov.hEvent, stop};
  // If both are signalled, the lower index is reported, so an operation that has completed wins
  // over the stop.
  if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
    CancelIoEx(h, &ov);
    // Cancelling only asks for the end. The OVERLAPPED and the read buffer live on the callers'
    // stacks, so this waits until the system has let go of them.
    GetOverlappedResult(h, &ov, &n, TRUE);
    return false;
  }
  return GetOverlappedResult(h, &ov, &n, TRUE) || GetLastError() == ERROR_MORE_DATA;
}

}  // namespace

struct FakeHelperServer::Impl {
  Handler handler;
  FakeHelperOptions opts;
  std::string path;
  std::u16string wpath;
  HANDLE stop = nullptr;
  std::thread acceptor;
  mutable std::mutex mu;
  std::vector<std::string> requests;
  std::vector<std::thread> workers;
  int accepted = 0;

  // Each operation gets its own manual-reset event, which is signalled too when the call completes
  // at once, so finish() handles both cases alike.
  bool io(HANDLE pipe, bool reading, char* buf, DWORD len, DWORD& n) {
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    n = 0;
    const BOOL started = reading ? ReadFile(pipe, buf, len, nullptr, &ov) : WriteFile(pipe, buf, len, nullptr, &ov);
    const bool ok = finish(pipe, ov, started, stop, n);
    CloseHandle(ov.hEvent);
    return ok;
  }

  void serve(HANDLE pipe) {
    std::string line;
    char buf[4096];
    DWORD n = 0;
    while (io(pipe, true, buf, sizeof buf, n) && n > 0) {
      line.append(buf, n);
      if (auto lf = line.find('\n'); lf != std::string::npos) {
        line.resize(lf);
        break;
      }
    }
    {
      std::lock_guard lock(mu);
      requests.push_back(line);
    }
    HelperReply reply = handler(line);
    std::size_t off = 0;
    while (off < reply.bytes.size()) {
      if (!io(pipe, false, reply.bytes.data() + off, static_cast<DWORD>(reply.bytes.size() - off), n) || n == 0) break;
      off += n;
    }
    if (reply.hang) {
      // Ends when the client closes its side, or when the stop event cancels the read.
      while (io(pipe, true, buf, sizeof buf, n) && n > 0) {
      }
    } else {
      // Waits until the client has read the reply, since disconnecting throws away whatever is
      // still unread in the pipe.
      FlushFileBuffers(pipe);
    }
    DisconnectNamedPipe(pipe);
    CloseHandle(pipe);
  }

  HANDLE createInstance() const {
    const DWORD type =
        opts.messageMode ? (PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE) : (PIPE_TYPE_BYTE | PIPE_READMODE_BYTE);
    // With maxInstances = 1, creation fails while the single instance is being served; acceptLoop
    // then tries again about every 10 ms until the worker has closed it.
    const DWORD instances = opts.maxInstances == 0 ? PIPE_UNLIMITED_INSTANCES : opts.maxInstances;
    return CreateNamedPipeW(reinterpret_cast<const wchar_t*>(wpath.c_str()), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                            type | PIPE_WAIT, instances, 65536, 65536, 0, nullptr);
  }

  void acceptLoop(HANDLE next) {
    for (;;) {
      HANDLE pipe = next != INVALID_HANDLE_VALUE ? next : createInstance();
      next = INVALID_HANDLE_VALUE;
      if (pipe == INVALID_HANDLE_VALUE) {
        // Every instance is in use: try again once one is free.
        if (WaitForSingleObject(stop, 10) == WAIT_OBJECT_0) return;
        continue;
      }
      OVERLAPPED ov{};
      ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      DWORD n = 0;
      const BOOL started = ConnectNamedPipe(pipe, &ov);
      bool connected = false;
      // A client may connect between the creation of the instance and this call. That is reported
      // as an error, with no operation left pending, yet the connection is good; finish() would
      // take it for a failure.
      if (!started && GetLastError() == ERROR_PIPE_CONNECTED) {
        connected = true;
      } else {
        connected = finish(pipe, ov, started, stop, n);
      }
      CloseHandle(ov.hEvent);
      if (!connected) {
        CloseHandle(pipe);
        // Tells a stop from a connection that merely failed; after a failure the loop goes on with
        // a new instance.
        if (WaitForSingleObject(stop, 0) == WAIT_OBJECT_0) return;
        continue;
      }
      // The next instance listens before the worker can close this one: a
      // client that finds no instance at all gets "file not found" and
      // gives up, as it must for a service that is not running.
      next = createInstance();
      std::lock_guard lock(mu);
      ++accepted;
      workers.emplace_back([this, pipe] { serve(pipe); });
    }
  }
};

FakeHelperServer::FakeHelperServer(Handler handler, FakeHelperOptions opts) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->opts = opts;
  std::uint64_t r = 0;
  (void)base::secureRandom(&r, sizeof r);
  impl_->path = R"(\\.\pipe\telvix-test-)" + std::to_string(r);
  impl_->wpath = base::utf16FromUTF8(impl_->path);
  // Manual reset keeps the event signalled once set, so it reaches the acceptor and every worker,
  // not just the first to wait.
  impl_->stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // The first instance exists before the constructor returns, so a test
  // may dial at once.
  HANDLE first = impl_->createInstance();
  if (first == INVALID_HANDLE_VALUE) std::abort();
  impl_->acceptor = std::thread([this, first] { impl_->acceptLoop(first); });
}

FakeHelperServer::~FakeHelperServer() {
  SetEvent(impl_->stop);
  // The acceptor ends first, so the worker list can no longer grow when it is taken. The event is
  // closed last because the threads wait on it.
  impl_->acceptor.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mu);
    workers = std::move(impl_->workers);
  }
  for (auto& t : workers) t.join();
  CloseHandle(impl_->stop);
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
