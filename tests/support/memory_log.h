#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "logging/logger.h"

namespace testsupport {

// A log sink that keeps every line in memory.
class MemoryLog final : public logging::Sink {
 public:
  base::Result<void> write(std::string_view line) override {
    std::lock_guard lock(mu_);
    text_ += line;
    return base::ok();
  }
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  // Entries whose message is exactly `msg`.
  int count(const std::string& msg) const {
    const std::string needle = "\"msg\":\"" + msg + "\"";
    const std::string t = text();
    int n = 0;
    for (auto pos = t.find(needle); pos != std::string::npos; pos = t.find(needle, pos + 1)) ++n;
    return n;
  }
  // Waits (in real time, bounded) until `msg` was logged at least n times.
  bool waitFor(const std::string& msg, int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (count(msg) < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

inline logging::Logger memoryLogger(const std::shared_ptr<MemoryLog>& sink,
                                     logging::Level level = logging::Level::Debug) {
  return logging::Logger(sink, level);
}

}  // namespace testsupport
