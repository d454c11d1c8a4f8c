/*
 * Splits an input stream into lines while bounding the total size and the length of a line. next()
 * strips a leading byte order mark and leaves the search to scan(), which calls fill() when the
 * buffer holds no further line end. The line handed out points into buf_, so it is valid only
 * until the next call.
 */
#include "vpnimport/line_scanner.h"

#include <algorithm>

#include "base/encoding.h"

namespace vpnimport {

namespace {

constexpr std::size_t kChunk = 64 * 1024;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string_view dropCR(std::string_view s) {
  if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return s;
}

}  // namespace

LineScanner::LineScanner(std::istream& in, std::size_t sizeLimit, std::size_t lineLimit)
    : in_(in), sizeLimit_(sizeLimit), lineLimit_(lineLimit) {}

LineScanner::~LineScanner() {
  base::wipe(buf_);
}

// Reads the next chunk; false at the end of the input or on a failure.
bool LineScanner::fill() {
  if (eof_ || failed_) return false;
  // The extra byte lets a read go one past the limit, which is how scan() notices an oversized
  // input: with a limit of 100, a total of 100 passes and 101 is TooBig.
  std::size_t room = std::min(kChunk, sizeLimit_ + 1 - total_);
  if (room == 0) return false;
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  std::size_t old = buf_.size();
  base::reserveWiped(buf_, old + room);
  buf_.resize(old + room);
  in_.read(buf_.data() + old, static_cast<std::streamsize>(room));
  auto n = static_cast<std::size_t>(in_.gcount());
  buf_.resize(old + n);
  total_ += n;
  if (in_.bad()) {
    failed_ = true;
  } else if (n == 0 || in_.eof()) {
    eof_ = true;
  }
  return n > 0;
}

LineScanner::Status LineScanner::next(std::string_view& line) {
  const Status status = scan(line);
  if (status == Status::Line && first_ && line.starts_with(kByteOrderMark)) line.remove_prefix(kByteOrderMark.size());
  first_ = false;
  return status;
}

LineScanner::Status LineScanner::scan(std::string_view& line) {
  while (true) {
    if (total_ > sizeLimit_) return Status::TooBig;
    // scanned_ counts the bytes after pos_ already searched, so a long line is not searched again
    // from its start after each fill().
    std::size_t nl = buf_.find('\n', pos_ + scanned_);
    if (nl != std::string::npos) {
      // The line end counts towards the limit: with a limit of 10, nine bytes plus the line feed
      // fit.
      if (nl - pos_ + 1 > lineLimit_) return Status::TooLong;
      line = dropCR(std::string_view(buf_).substr(pos_, nl - pos_));
      pos_ = nl + 1;
      scanned_ = 0;
      return Status::Line;
    }
    scanned_ = buf_.size() - pos_;
    // Without a line end so far, the line plus its end can no longer fit.
    if (scanned_ >= lineLimit_) return Status::TooLong;
    if (!fill()) {
      if (failed_) return Status::ReadError;
      if (pos_ == buf_.size()) return Status::End;
      // A last line without a line end is still returned; the call after it gives End.
      line = dropCR(std::string_view(buf_).substr(pos_));
      pos_ = buf_.size();
      scanned_ = 0;
      return Status::Line;
    }
  }
}

}  // namespace vpnimport
