/*
 * Streams a ZIP archive of uncompressed entries through a sink, never seeking back. Each entry
 * goes through Begin, any number of Write calls and Finish, and Close then emits the directory
 * built from the records kept in entries_. All output passes through append, whose running offset_
 * supplies the positions that the directory and end records refer to. The flag open_ enforces the
 * call order, while failed_ latches the first sink error so that nothing more is written after it.
 */
#include "gui/logs/zip_writer.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "base/time.h"

namespace gui {
namespace {

constexpr std::uint32_t kLocalHeader = 0x04034b50;
constexpr std::uint32_t kDescriptor = 0x08074b50;
constexpr std::uint32_t kCentralHeader = 0x02014b50;
constexpr std::uint32_t kEnd = 0x06054b50;
constexpr std::uint32_t kZip64End = 0x06064b50;
constexpr std::uint32_t kZip64Locator = 0x07064b50;
constexpr std::uint16_t kZip64Extra = 0x0001;
constexpr std::uint16_t kTimeExtra = 0x5455;  // modification time, Unix seconds
// Bit 3: checksum and sizes follow the data; bit 11: the name is UTF-8.
constexpr std::uint16_t kFlags = 0x0008 | 0x0800;
constexpr std::uint16_t kVersion = 20, kVersion64 = 45;
// Made by a Unix system (so that readers take the permission bits from the
// external attributes), format version 6.3.
constexpr std::uint16_t kMadeBy = (3 << 8) | 63;
// Also the marker in a 32-bit field that sends readers to the ZIP64 value, so limits are tested
// with >=: a size of exactly this value needs ZIP64 too.
constexpr std::uint32_t kMax32 = std::numeric_limits<std::uint32_t>::max();

// ZIP numbers are little-endian: 45 is appended as the bytes 2d 00. Higher bits are dropped
// silently, so callers check ranges first.
void put16(std::string& s, std::uint64_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>((v >> 8) & 0xff));
}
void put32(std::string& s, std::uint64_t v) {
  put16(s, v & 0xffff);
  put16(s, (v >> 16) & 0xffff);
}
void put64(std::string& s, std::uint64_t v) {
  put32(s, v & 0xffffffff);
  put32(s, v >> 32);
}

// MS-DOS date and time in the local zone, two-second steps, 1980 to 2107.
std::pair<std::uint16_t, std::uint16_t> dosDateTime(std::int64_t unixSec) {
  using namespace std::chrono;
  const auto wall = base::WallTime(seconds(unixSec));
  const std::int64_t local = unixSec + base::localOffset(wall);
  // Rounds down for times before 1970: local = -1 gives -86400 / 86400 = -1, the last day of 1969,
  // where plain division would give day 0.
  const sys_days day{days(local >= 0 ? local / 86400 : (local - 86399) / 86400)};
  const year_month_day ymd(day);
  const std::int64_t secOfDay = local - day.time_since_epoch().count() * std::int64_t{86400};
  const int year = static_cast<int>(ymd.year());
  if (year < 1980) return {0, (1 << 5) | 1};  // 1980-01-01 00:00
  if (year > 2107) return {(23 << 11) | (59 << 5) | 29, (127 << 9) | (12 << 5) | 31};
  // Hours start at bit 11, minutes at bit 5, and seconds are halved to fit five bits: 13:45:31
  // stores 13, 45 and 15, which reads back as 13:45:30.
  const auto time =
      static_cast<std::uint16_t>((secOfDay / 3600) << 11 | ((secOfDay / 60) % 60) << 5 | (secOfDay % 60) / 2);
  const auto date = static_cast<std::uint16_t>((year - 1980) << 9 | static_cast<unsigned>(ymd.month()) << 5 |
                                               static_cast<unsigned>(ymd.day()));
  return {time, date};
}

// The extended timestamp holds a signed 32-bit time.
std::uint32_t unix32(std::int64_t t) {
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(
      std::clamp<std::int64_t>(t, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max())));
}

std::string timeExtra(std::int64_t mtime) {
  std::string e;
  put16(e, kTimeExtra);
  // Payload length: the flag byte plus the four-byte time.
  put16(e, 5);
  e.push_back(1);  // modification time present
  put32(e, unix32(mtime));
  return e;
}

}  // namespace

base::Result<void> ZipWriter::append(std::string_view bytes) {
  if (failed_) return base::fail("zip archive already failed");
  if (auto r = out_(bytes); !r) {
    failed_ = true;
    return r;
  }
  // Advances only once the sink has accepted the bytes, so offsets match what was really written.
  offset_ += bytes.size();
  return base::ok();
}

base::Result<void> ZipWriter::Begin(const Entry& e) {
  if (failed_ || open_) return base::fail("zip entry begun out of order");
  if (e.name.empty() || e.name.size() > 0xffff) return base::fail("zip entry name is empty or too long");
  Written w;
  w.name = e.name;
  w.offset = offset_;
  w.mtimeUnix = e.mtimeUnix;
  // Drops any file type bits, which Close supplies itself.
  w.perm = e.perm & 07777;
  // Fixed before any data is written, because the local header must already tell how wide the
  // descriptor's sizes will be.
  w.zip64 = e.sizeHint >= kMax32;
  std::tie(w.dosTime, w.dosDate) = dosDateTime(e.mtimeUnix);

  std::string extra = timeExtra(e.mtimeUnix);
  if (w.zip64) {
    // Announces eight-byte sizes in the data descriptor; the sizes
    // themselves are only known after the data.
    put16(extra, kZip64Extra);
    put16(extra, 16);
    put64(extra, 0);
    put64(extra, 0);
  }
  std::string h;
  put32(h, kLocalHeader);
  put16(h, w.zip64 ? kVersion64 : kVersion);
  put16(h, kFlags);
  put16(h, 0);  // stored
  put16(h, w.dosTime);
  put16(h, w.dosDate);
  put32(h, 0);  // checksum and sizes: in the data descriptor
  put32(h, 0);
  put32(h, 0);
  put16(h, w.name.size());
  put16(h, extra.size());
  h += w.name;
  h += extra;
  if (auto r = append(h); !r) return r;
  // Recorded only after the header went out, so a failed Begin leaves no entry behind for the
  // directory.
  entries_.push_back(std::move(w));
  open_ = true;
  return base::ok();
}

base::Result<void> ZipWriter::Write(std::string_view data) {
  if (!open_) return base::fail("zip data outside an entry");
  Written& w = entries_.back();
  // zlib's crc32 takes at most 4 GiB - 1 bytes at a time.
  for (std::string_view rest = data; !rest.empty();) {
    const auto n = static_cast<uInt>(std::min<std::size_t>(rest.size(), 1u << 30));
    // Continues from the previous piece's checksum, so the result doesn't depend on how the caller
    // splits the data.
    w.crc = static_cast<std::uint32_t>(crc32(w.crc, reinterpret_cast<const Bytef*>(rest.data()), n));
    rest.remove_prefix(n);
  }
  w.size += data.size();
  // The header announced four-byte sizes and can't be changed any more, so the archive fails
  // before this piece reaches the sink.
  if (!w.zip64 && w.size >= kMax32) {
    failed_ = true;
    return base::fail("zip entry " + w.name + " grew past 4 GiB");
  }
  return append(data);
}

base::Result<void> ZipWriter::Finish() {
  if (!open_) return base::fail("zip entry finished twice");
  open_ = false;
  const Written& w = entries_.back();
  std::string d;
  put32(d, kDescriptor);
  put32(d, w.crc);
  if (w.zip64) {
    put64(d, w.size);
    put64(d, w.size);
  } else {
    put32(d, w.size);
    put32(d, w.size);
  }
  return append(d);
}

base::Result<void> ZipWriter::Close() {
  if (open_) return base::fail("zip archive closed inside an entry");
  const std::uint64_t dirStart = offset_;
  std::string dir;
  for (const Written& w : entries_) {
    // Judged by the bytes actually written, not by the hint.
    const bool bigSize = w.size >= kMax32;
    const bool bigOffset = w.offset >= kMax32;
    std::string extra = timeExtra(w.mtimeUnix);
    if (bigSize || bigOffset) {
      put16(extra, kZip64Extra);
      // Holds only the values whose 32-bit fields carry the marker, sizes before offset: 24 bytes
      // for both, 16 for sizes alone, 8 for the offset alone.
      put16(extra, (bigSize ? 16 : 0) + (bigOffset ? 8 : 0));
      if (bigSize) {
        put64(extra, w.size);
        put64(extra, w.size);
      }
      if (bigOffset) put64(extra, w.offset);
    }
    put32(dir, kCentralHeader);
    put16(dir, kMadeBy);
    put16(dir, w.zip64 || bigOffset ? kVersion64 : kVersion);
    put16(dir, kFlags);
    put16(dir, 0);
    put16(dir, w.dosTime);
    put16(dir, w.dosDate);
    put32(dir, w.crc);
    put32(dir, bigSize ? kMax32 : w.size);
    put32(dir, bigSize ? kMax32 : w.size);
    put16(dir, w.name.size());
    put16(dir, extra.size());
    put16(dir, 0);                          // comment
    put16(dir, 0);                          // disk
    put16(dir, 0);                          // internal attributes
    // The upper half holds the Unix mode: 0644 becomes 0100644, stored as 0x81a40000.
    put32(dir, (0100000u | w.perm) << 16);  // a regular file with its permission bits
    put32(dir, bigOffset ? kMax32 : w.offset);
    dir += w.name;
    dir += extra;
  }
  if (auto r = append(dir); !r) return r;
  const std::uint64_t dirSize = dir.size();
  const std::uint64_t count = entries_.size();
  const bool zip64 = count >= 0xffff || dirStart >= kMax32 || dirSize >= kMax32;
  std::string end;
  if (zip64) {
    // Taken after the directory was appended, so it is the position of the record built next,
    // which the locator points to.
    const std::uint64_t zip64End = offset_;
    put32(end, kZip64End);
    // Bytes of this record after the length field itself: 2 + 2 + 4 + 4 + 4 * 8 = 44.
    put64(end, 44);
    put16(end, kMadeBy);
    put16(end, kVersion64);
    put32(end, 0);
    put32(end, 0);
    put64(end, count);
    put64(end, count);
    put64(end, dirSize);
    put64(end, dirStart);
    put32(end, kZip64Locator);
    put32(end, 0);
    put64(end, zip64End);
    put32(end, 1);
  }
  put32(end, kEnd);
  put16(end, 0);
  put16(end, 0);
  // One value over its limit turns all four fields into markers, as the ZIP64 record above carries
  // every one of them.
  put16(end, zip64 ? 0xffff : count);
  put16(end, zip64 ? 0xffff : count);
  put32(end, zip64 ? kMax32 : dirSize);
  put32(end, zip64 ? kMax32 : dirStart);
  put16(end, 0);
  return append(end);
}

}  // namespace gui
