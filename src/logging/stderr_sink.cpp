/*
 * Writes log lines to stderr under a mutex, so threads sharing it take turns.
 */
#include "logging/stderr_sink.h"

#include <cstdio>

namespace logging {

base::Result<void> StderrSink::write(std::string_view line) {
  std::lock_guard lock(mu_);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return base::ok();
}

}  // namespace logging
