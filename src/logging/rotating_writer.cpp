#include "logging/rotating_writer.h"

#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <vector>

#include "base/fs.h"
#include "base/time.h"

namespace logging {
namespace fs = std::filesystem;

std::int64_t nonzero(std::int64_t v, std::int64_t def) {
  return v > 0 ? v : def;
}

std::int64_t megabytes(std::int64_t mb) {
  std::int64_t bytes = 0;
  if (__builtin_mul_overflow(mb, std::int64_t{1024 * 1024}, &bytes)) return mb > 0 ? INT64_MAX : INT64_MIN;
  return bytes;
}

namespace {

// The time part of a backup name: UTC, millisecond precision, "-" in place
// of ":" so that every file system accepts it.
constexpr const char* kBackupLayoutExample = "2024-03-05T13-04-05.000";

std::string stem(const fs::path& p) {
  return base::utf8FromPath(p.filename().replace_extension());
}
std::string ext(const fs::path& p) {
  return base::utf8FromPath(p.extension());
}

// Reads the UTC time back from a backup name's time part; false when the
// text is not in the backup layout.
bool parseBackupTime(std::string_view t, std::int64_t& millis) {
  if (t.size() != std::string_view(kBackupLayoutExample).size()) return false;
  // Rewrite to RFC 3339 and reuse its parser: 2024-03-05T13:04:05.000Z.
  std::string rfc(t);
  rfc[13] = ':';
  rfc[16] = ':';
  rfc += 'Z';
  auto parsed = base::parseRFC3339(rfc);
  if (!parsed) return false;
  millis = parsed->unixSec * 1000 + parsed->nsec / 1000000;
  return true;
}

struct Backup {
  fs::path path;
  std::int64_t millis;
  bool compressed;
};

base::Result<void> gzipFile(const fs::path& src, const fs::path& dst) {
  std::ifstream in(src, std::ios::binary);
  if (!in) return base::fail("open " + base::utf8FromPath(src) + " for compression");
  // The backup holds the same entries as the owner-only live log, and it
  // appears whole or not at all: a half-written archive is never left in
  // its place.
  auto out = base::AtomicFile::create(*base::NewPlatformFileSystem(), dst, {.mode = 0600});
  if (!out) return base::fail("create " + base::utf8FromPath(dst));
  z_stream zs{};
  // 15 window bits + 16 selects the gzip wrapper.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return base::fail("init gzip");
  }
  std::vector<char> ibuf(64 * 1024), obuf(64 * 1024);
  int flush = Z_NO_FLUSH;
  bool okay = true;
  do {
    in.read(ibuf.data(), static_cast<std::streamsize>(ibuf.size()));
    zs.next_in = reinterpret_cast<Bytef*>(ibuf.data());
    zs.avail_in = static_cast<uInt>(in.gcount());
    flush = in.eof() ? Z_FINISH : Z_NO_FLUSH;
    if (in.bad()) okay = false;
    do {
      zs.next_out = reinterpret_cast<Bytef*>(obuf.data());
      zs.avail_out = static_cast<uInt>(obuf.size());
      deflate(&zs, flush);
      const std::size_t n = obuf.size() - zs.avail_out;
      if (okay && !out->write(std::string_view(obuf.data(), n))) okay = false;
    } while (zs.avail_out == 0);
  } while (okay && flush != Z_FINISH);
  deflateEnd(&zs);
  if (!okay || !out->commit()) return base::fail("compress " + base::utf8FromPath(src));
  return base::ok();
}

}  // namespace

RotatingWriter::RotatingWriter(Options opts) : opts_(std::move(opts)) {
  cleaner_ = std::thread([this] { cleanupLoop(); });
}

RotatingWriter::~RotatingWriter() {
  close();
}

std::string RotatingWriter::backupName(const fs::path& filename, base::WallTime t) {
  const base::Time utc = base::Time::fromWall(t);
  std::string stamp = base::formatRFC3339(utc);  // 2024-03-05T13:04:05Z
  stamp.pop_back();
  stamp[13] = '-';
  stamp[16] = '-';
  const int millis = utc.nsec / 1000000;
  stamp += '.';
  stamp += static_cast<char>('0' + millis / 100);
  stamp += static_cast<char>('0' + millis / 10 % 10);
  stamp += static_cast<char>('0' + millis % 10);
  return stem(filename) + "-" + stamp + ext(filename);
}

base::Result<void> RotatingWriter::write(std::string_view line) {
  std::lock_guard lock(mu_);
  const auto len = static_cast<std::int64_t>(line.size());
  if (len > opts_.maxSizeBytes) {
    return base::fail("write length " + std::to_string(len) + " exceeds maximum file size " +
                      std::to_string(opts_.maxSizeBytes));
  }
  if (file_ == nullptr) {
    if (auto r = openExistingOrNew(line.size()); !r) return r;
  }
  if (size_ + len > opts_.maxSizeBytes) {
    if (auto r = rotate(); !r) return r;
  }
  const std::size_t n = std::fwrite(line.data(), 1, line.size(), file_);
  std::fflush(file_);
  size_ += static_cast<std::int64_t>(n);
  if (n != line.size()) return base::fail("write log file: short write");
  return base::ok();
}

base::Result<void> RotatingWriter::openExistingOrNew(std::size_t writeLen) {
  requestCleanup();
  std::error_code ec;
  const auto st = fs::status(opts_.filename, ec);
  if (ec || !fs::exists(st)) return openNew();
  const auto current = static_cast<std::int64_t>(fs::file_size(opts_.filename, ec));
  if (ec) return openNew();
  if (current + static_cast<std::int64_t>(writeLen) >= opts_.maxSizeBytes) return rotate();
  file_ = openAppendOwnerOnly(opts_.filename);
  if (file_ == nullptr) return openNew();
  size_ = current;
  return base::ok();
}

base::Result<void> RotatingWriter::openNew() {
  std::error_code ec;
  if (fs::exists(opts_.filename, ec)) {
    const fs::path backup =
        opts_.filename.parent_path() / base::pathFromUTF8(backupName(opts_.filename, opts_.clock->now()));
    fs::rename(opts_.filename, backup, ec);
    if (ec) return base::fail("can't rename log file: " + ec.message());
  }
  file_ = openAppendOwnerOnly(opts_.filename);
  if (file_ == nullptr) return base::fail("can't open new logfile " + base::utf8FromPath(opts_.filename));
  size_ = 0;
  return base::ok();
}

base::Result<void> RotatingWriter::rotate() {
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
  auto r = openNew();
  requestCleanup();
  return r;
}

void RotatingWriter::close() {
  {
    std::lock_guard lock(mu_);
    if (file_ != nullptr) {
      std::fflush(file_);
      std::fclose(file_);
      file_ = nullptr;
    }
  }
  {
    std::lock_guard lock(cleanMu_);
    if (stopping_) return;
    stopping_ = true;
  }
  cleanCv_.notify_all();
  if (cleaner_.joinable()) cleaner_.join();
}

void RotatingWriter::requestCleanup() {
  {
    std::lock_guard lock(cleanMu_);
    ++requested_;
  }
  cleanCv_.notify_all();
}

void RotatingWriter::waitForCleanup() {
  std::unique_lock lock(cleanMu_);
  const std::uint64_t target = requested_;
  cleanCv_.wait(lock, [&] { return finished_ >= target || stopping_; });
}

void RotatingWriter::cleanupLoop() {
  std::unique_lock lock(cleanMu_);
  for (;;) {
    cleanCv_.wait(lock, [&] { return stopping_ || finished_ < requested_; });
    // Finish requested work even when stopping, so no backup is left
    // half-handled by a close right after a rotation.
    if (finished_ < requested_) {
      const std::uint64_t upTo = requested_;
      lock.unlock();
      try {
        cleanup();
      } catch (const std::exception&) {
        // Nothing may escape this thread: it would end the program. A file
        // name the platform cannot convert, or memory running out, costs
        // this round of clean-up only; the next rotation tries again.
      }
      lock.lock();
      finished_ = upTo;
      cleanCv_.notify_all();
      continue;
    }
    if (stopping_) return;
  }
}

void RotatingWriter::cleanup() {
  const fs::path dir = opts_.filename.parent_path().empty() ? fs::path(".") : opts_.filename.parent_path();
  const std::string prefix = stem(opts_.filename) + "-";
  const std::string extension = ext(opts_.filename);
  std::vector<Backup> backups;
  std::error_code ec;
  // This runs on the background thread, where an exception would end the
  // program: the listing uses the error-code forms throughout, including
  // the increment. A listing cut short by an error (the folder removed or
  // unreadable meanwhile) still yields a safe partial list: a backup beyond
  // the count among some backups is beyond it among all, and age and
  // compression are decided per file. The next rotation lists again.
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    std::error_code typeEc;
    if (!entry.is_regular_file(typeEc)) continue;
    const std::string name = base::utf8FromPath(entry.path().filename());
    if (!name.starts_with(prefix)) continue;
    bool compressed = false;
    std::string_view rest(name);
    rest.remove_prefix(prefix.size());
    if (rest.ends_with(extension + ".gz")) {
      compressed = true;
      rest.remove_suffix(extension.size() + 3);
    } else if (rest.ends_with(extension)) {
      rest.remove_suffix(extension.size());
    } else {
      continue;
    }
    std::int64_t millis = 0;
    if (parseBackupTime(rest, millis)) backups.push_back({entry.path(), millis, compressed});
  }
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) { return a.millis > b.millis; });

  // Saturated, so an absurd maximum age keeps backups for as long as the
  // clock reaches instead of wrapping into a cut-off in the future that
  // would delete them all.
  const base::Duration maxAge = base::scaleSaturated(opts_.maxAgeDays, std::chrono::hours(24));
  const base::WallTime oldest = base::addSaturated(opts_.clock->now(), base::mulSaturated(maxAge, -1));
  const std::int64_t cutoff = std::chrono::duration_cast<std::chrono::milliseconds>(oldest.time_since_epoch()).count();
  // Backups are counted by rotation time, so a backup and its compressed
  // twin count once; the newest maxBackups times are kept if young enough.
  std::vector<Backup> remove;
  std::vector<Backup> remaining;
  std::int64_t distinct = 0;
  std::int64_t lastMillis = 0;
  for (const auto& b : backups) {
    if (distinct == 0 || b.millis != lastMillis) ++distinct;
    lastMillis = b.millis;
    if (distinct > opts_.maxBackups || b.millis < cutoff) {
      remove.push_back(b);
    } else {
      remaining.push_back(b);
    }
  }
  for (const auto& b : remove) fs::remove(b.path, ec);
  if (!opts_.compress) return;
  for (const auto& b : remaining) {
    if (b.compressed) continue;
    fs::path gz = b.path;
    gz += ".gz";
    if (gzipFile(b.path, gz)) fs::remove(b.path, ec);
  }
}

}  // namespace logging
