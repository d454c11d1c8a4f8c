#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace gui {

// A ZIP archive of stored (uncompressed) entries, written front to back
// through a sink, so that it can go straight into a file that replaces its
// destination only once complete. Each entry's checksum and sizes follow
// its data (a data descriptor) and are repeated in the central directory,
// which is where readers take them from; an entry or archive past 4 GiB
// uses the ZIP64 extensions.
class ZipWriter {
 public:
  using Sink = std::function<base::Result<void>(std::string_view)>;

  struct Entry {
    std::string name;  // UTF-8, '/' between folders
    // What the entry will hold; only whether it reaches 4 GiB matters.
    std::uint64_t sizeHint = 0;
    std::int64_t mtimeUnix = 0;  // seconds since 1970 UTC
    unsigned perm = 0644;        // Unix permission bits
  };

  explicit ZipWriter(Sink out) : out_(std::move(out)) {}

  // Begin an entry, write its data in pieces, finish it; then Close once.
  // After a failure the archive is unusable and every call fails.
  base::Result<void> Begin(const Entry& e);
  base::Result<void> Write(std::string_view data);
  base::Result<void> Finish();
  base::Result<void> Close();

 private:
  struct Written {
    std::string name;
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
    std::uint16_t dosTime = 0, dosDate = 0;
    std::int64_t mtimeUnix = 0;
    unsigned perm = 0;
    bool zip64 = false;
  };

  base::Result<void> append(std::string_view bytes);

  Sink out_;
  std::uint64_t offset_ = 0;
  std::vector<Written> entries_;
  bool open_ = false;  // an entry is begun and not finished
  bool failed_ = false;
};

}  // namespace gui
