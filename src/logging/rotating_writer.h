#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/error.h"
#include "logging/logger.h"

namespace logging {

// Values of 0 or less mean the default.
std::int64_t nonzero(std::int64_t v, std::int64_t def);
// A size in megabytes as bytes; sizes too large to count in bytes are the
// largest count, which no file reaches.
std::int64_t megabytes(std::int64_t mb);

// Creates the log folder and its parents, owner-only where the platform has
// modes.
base::Result<void> makeLogDir(const std::filesystem::path& dir);

// A log file that rotates by size. The file is opened on the first write,
// in append mode. When a write would take it past the maximum size, it is
// renamed to NAME-<UTC time>.EXT and a new file is started. Old backups are
// deleted by count and age, and compressed, on a background thread.
class RotatingWriter final : public Sink {
 public:
  struct Options {
    std::filesystem::path filename;
    std::int64_t maxSizeBytes = 10 * 1024 * 1024;
    std::int64_t maxBackups = 3;
    std::int64_t maxAgeDays = 7;
    bool compress = true;
    const base::Clock* clock = &base::systemClock();
  };

  explicit RotatingWriter(Options opts);
  ~RotatingWriter() override;

  base::Result<void> write(std::string_view line) override;
  // Closes the file and waits for background work to finish.
  void close();
  // Waits until the background clean-up requested so far has run (tests).
  void waitForCleanup();

  // "telvix-2024-03-05T13-04-05.123.log" for "telvix.log" at that UTC time.
  static std::string backupName(const std::filesystem::path& filename, base::WallTime t);

 private:
  base::Result<void> openExistingOrNew(std::size_t writeLen);
  base::Result<void> openNew();
  base::Result<void> rotate();
  void requestCleanup();
  void cleanupLoop();
  void cleanup();

  const Options opts_;
  std::mutex mu_;  // guards file_ and size_
  std::FILE* file_ = nullptr;
  std::int64_t size_ = 0;

  std::mutex cleanMu_;  // guards the cleanup request state below
  std::condition_variable cleanCv_;
  std::uint64_t requested_ = 0;
  std::uint64_t finished_ = 0;
  bool stopping_ = false;
  std::thread cleaner_;
};

// Opens `path` for appending, creating it owner-only when missing.
std::FILE* openAppendOwnerOnly(const std::filesystem::path& path);

}  // namespace logging
