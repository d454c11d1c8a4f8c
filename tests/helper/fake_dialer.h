#pragma once

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "helper/dialer.h"

namespace helpertest {

// An in-memory connection: the request is collected from writes; reads
// serve a canned reply once the request line is complete, then end the
// stream. Hooks let a test make writes fail or act before the reply.
class ScriptedConn final : public helper::Conn {
 public:
  std::string reply;
  // Called instead of a real write when set.
  std::function<base::Result<std::size_t>(std::size_t len)> onWrite;
  // Called before the reply is served.
  std::function<void()> beforeReply;
  // Serve the reply without waiting for the request line.
  bool replyAtOnce = false;
  // Serve the reply even when the connection was closed meanwhile (data
  // that had already arrived).
  bool serveAfterClose = false;

  base::Result<std::size_t> read(char* buf, std::size_t len) override {
    std::unique_lock lock(mu_);
    if (!started_) {
      cv_.wait(lock, [&] { return closed_ || replyAtOnce || request_.find('\n') != std::string::npos || writeDone_; });
      started_ = true;
      if (beforeReply) {
        lock.unlock();
        beforeReply();
        lock.lock();
      }
    }
    if (closed_ && !serveAfterClose && served_ == 0) return std::size_t{0};
    const std::size_t n = std::min(len, reply.size() - served_);
    std::copy_n(reply.data() + served_, n, buf);
    served_ += n;
    return n;
  }

  base::Result<std::size_t> write(const char* buf, std::size_t len) override {
    if (onWrite) {
      auto r = onWrite(len);
      std::lock_guard lock(mu_);
      writeDone_ = true;
      cv_.notify_all();
      return r;
    }
    std::lock_guard lock(mu_);
    if (closed_) return base::fail("write: closed");
    request_.append(buf, len);
    cv_.notify_all();
    return len;
  }

  void close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  std::string request() const {
    std::lock_guard lock(mu_);
    return request_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string request_;
  std::size_t served_ = 0;
  bool started_ = false;
  bool closed_ = false;
  bool writeDone_ = false;
};

// Hands out one fresh ScriptedConn per dial, built by `make`, and keeps
// them so the test can read what was sent.
class ScriptedDialer final : public helper::Dialer {
 public:
  std::function<std::shared_ptr<ScriptedConn>()> make = [] { return std::make_shared<ScriptedConn>(); };
  std::optional<base::Error> dialError;

  base::Result<std::shared_ptr<helper::Conn>> DialContext(const base::Context&) override {
    std::lock_guard lock(mu_);
    ++dials_;
    if (dialError) return base::fail(*dialError);
    auto c = make();
    conns_.push_back(c);
    return std::shared_ptr<helper::Conn>(c);
  }

  int dials() const {
    std::lock_guard lock(mu_);
    return dials_;
  }
  // Request lines sent so far, without their line feed.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& c : conns_) {
      std::string r = c->request();
      if (!r.empty() && r.back() == '\n') r.pop_back();
      out.push_back(r);
    }
    return out;
  }

  // A dialer whose every connection answers `reply` (a line feed is added).
  static std::shared_ptr<ScriptedDialer> answering(std::string reply) {
    auto d = std::make_shared<ScriptedDialer>();
    d->make = [reply] {
      auto c = std::make_shared<ScriptedConn>();
      c->reply = reply + "\n";
      return c;
    };
    return d;
  }

 private:
  mutable std::mutex mu_;
  int dials_ = 0;
  std::vector<std::shared_ptr<ScriptedConn>> conns_;
};

}  // namespace helpertest
