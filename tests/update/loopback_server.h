/*
 * An acceptor thread polls the listening socket and starts a worker thread for each connection.
 * The worker reads one request, records it, copies the reply routed for its path and sends it,
 * after which the connection is closed. Routes, recorded requests and the stop flags are shared
 * under one mutex, and a condition variable cuts delays and stalls short. A route must be set
 * before the request it is to answer, because an unknown path gets a 404.
 */
#pragma once

// A small HTTP/1.1 server on 127.0.0.1 for exercising the update client
// end to end: fixed replies per path, optional delays and stalls, and a
// record of what was asked.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace updatetest {

#ifdef _WIN32
using Socket = SOCKET;
// SOCKET is unsigned on Windows, so failure is tested by comparing with this constant and not with
// `< 0`.
inline constexpr Socket kNoSocket = INVALID_SOCKET;
inline void closeSocket(Socket s) {
  closesocket(s);
}
#else
using Socket = int;
inline constexpr Socket kNoSocket = -1;
inline void closeSocket(Socket s) {
  ::close(s);
}
#endif

// Tests fill this by position, as in Reply{200, body, {}, {}, 10} where 10 is stallAfter, so the
// order of the fields matters.
struct Reply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Wait this long before answering.
  std::chrono::milliseconds delay{0};
  // Send the headers and this many body bytes, then hold the connection
  // open until the server stops.
  long stallAfter = -1;
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names lower-cased
};

class LoopbackServer {
 public:
  LoopbackServer() {
#ifdef _WIN32
    WSADATA wsa;
    // Winsock must be started before the first socket call.
    WSAStartup(MAKEWORD(2, 2), &wsa);
#endif
    listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (listener_ == kNoSocket) throw std::runtime_error("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, which getsockname reads back below, so servers
    // running at the same time do not collide.
    addr.sin_port = 0;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
    if (::listen(listener_, 16) != 0) throw std::runtime_error("listen");
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started in the constructor body because the loop uses mu_ and workers_, which are declared
    // after acceptor_ and would not exist yet in its initialiser.
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~LoopbackServer() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    // The acceptor is joined first, so nothing can append to workers_ while it is walked without
    // the lock. The joins also stay outside the lock, because workers take mu_ themselves.
    acceptor_.join();
    closeSocket(listener_);
    for (std::thread& t : workers_) t.join();
  }

  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string base() const {
    return "http://127.0.0.1:" + std::to_string(port_);
  }

  void route(const std::string& path, Reply reply) {
    std::lock_guard<std::mutex> lock(mu_);
    routes_[path] = std::move(reply);
  }

  // Ends every stalled answer by closing its connection early.
  void dropStalled() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      dropStalled_ = true;
    }
    cv_.notify_all();
  }

  // Returns a copy, so the caller can read it while workers go on recording.
  std::vector<RecordedRequest> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  void acceptLoop() {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_) return;
      }
      // select overwrites the set and may change the timeout, so both are built anew in each
      // round.
      fd_set set;
      FD_ZERO(&set);
      FD_SET(listener_, &set);
      // 20000 microseconds, or 20 ms, bounds how long an idle acceptor takes to notice stopping_.
      timeval tv{0, 20000};
      // Timeout (0) and error (-1) both go back to the stop check.
      if (::select(static_cast<int>(listener_) + 1, &set, nullptr, nullptr, &tv) <= 0) continue;
      const Socket c = ::accept(listener_, nullptr, nullptr);
      if (c == kNoSocket) continue;
      std::lock_guard<std::mutex> lock(mu_);
      // The worker owns `c` and closes it here, whichever way serve returns.
      workers_.emplace_back([this, c] {
        serve(c);
        closeSocket(c);
      });
    }
  }

  // Waits until `d` passes or the server stops; returns true when stopping.
  bool waitStopping(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate absorbs spurious wakeups and ends the wait at once if the server is already
    // stopping.
    return cv_.wait_for(lock, d, [this] { return stopping_; });
  }

  static bool sendAll(Socket s, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      // send may take only part of the data, so the loop continues from `done`.
      const int n = ::send(s, data.data() + done, static_cast<int>(data.size() - done), 0);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  void serve(Socket s) {
    std::string in;
    char buf[4096];
    // The blank line can be split between two reads, so the search covers everything gathered so
    // far. Reading stops growing at about 64 KiB.
    while (in.find("\r\n\r\n") == std::string::npos && in.size() < 65536) {
      const int n = ::recv(s, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
    RecordedRequest req;
    const std::size_t lineEnd = in.find("\r\n");
    const std::string line = in.substr(0, lineEnd);
    const std::size_t sp1 = line.find(' ');
    const std::size_t sp2 = line.find(' ', sp1 + 1);
    req.method = line.substr(0, sp1);
    // For "GET /a HTTP/1.1", sp1 is 3 and sp2 is 6, so the path is the 2 characters from index 4.
    // A query string would stay part of it and of the route lookup.
    req.path = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t at = lineEnd + 2;
    while (at < in.size()) {
      const std::size_t e = in.find("\r\n", at);
      if (e == std::string::npos || e == at) break;
      const std::string h = in.substr(at, e - at);
      const std::size_t colon = h.find(':');
      if (colon != std::string::npos) {
        std::string name = h.substr(0, colon);
        // The cast matters because tolower is undefined for negative char values.
        for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        std::size_t v = colon + 1;
        while (v < h.size() && h[v] == ' ') ++v;
        req.headers[name] = h.substr(v);
      }
      at = e + 2;
    }
    Reply reply;
    {
      // Recording comes before any delay, so a request shows up even if it is never answered. The
      // reply is copied so that sending needs no lock.
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(req);
      const auto it = routes_.find(req.path);
      if (it == routes_.end()) {
        reply.status = 404;
        reply.body = "not found";
      } else {
        reply = it->second;
      }
    }
    if (reply.delay.count() > 0 && waitStopping(reply.delay)) return;
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
    // Announces the full body even when stallAfter sends less, which is how a client can tell that
    // the body was cut short.
    head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n";
    for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
    head += "\r\n";
    // 0 sends the headers alone, and a value beyond the body sends all of it, since substr clamps.
    if (reply.stallAfter >= 0) {
      sendAll(s, head + reply.body.substr(0, static_cast<std::size_t>(reply.stallAfter)));
      std::unique_lock<std::mutex> lock(mu_);
      // dropStalled_ is never reset, so stalls that begin later end at once too.
      cv_.wait(lock, [this] { return stopping_ || dropStalled_; });
      return;
    }
    sendAll(s, head + reply.body);
  }

  static std::string reason(int status) {
    switch (status) {
      case 200:
        return "OK";
      case 302:
        return "Found";
      case 404:
        return "Not Found";
      default:
        return "Status";
    }
  }

  Socket listener_ = kNoSocket;
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool dropStalled_ = false;
  std::map<std::string, Reply> routes_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::thread> workers_;
};

}  // namespace updatetest
