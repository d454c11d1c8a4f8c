#pragma once

#include <mutex>
#include <string_view>

#include "logging/logger.h"

namespace logging {

// Each line to the standard error stream, whole, flushed at once (the helper
// service run by hand, and beside its log file).
class StderrSink final : public Sink {
 public:
  base::Result<void> write(std::string_view line) override;

 private:
  std::mutex mu_;
};

}  // namespace logging
