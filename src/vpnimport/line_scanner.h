#pragma once

#include <cstddef>
#include <istream>
#include <string>
#include <string_view>

namespace vpnimport {

// Splits a profile into lines without ever holding more than one line (plus
// a read chunk). Reads at most `limit` + 1 bytes so that an oversized input
// is noticed without reading all of it. A UTF-8 byte order mark at the very
// start (Windows editors write one) is not part of the first line; it still
// counts towards the size.
class LineScanner {
 public:
  enum class Status {
    Line,       // `line` holds the next line, without its line end
    End,        // input finished
    TooLong,    // a line with its line end exceeds the line limit
    TooBig,     // the input exceeds the size limit
    ReadError,  // the stream failed
  };

  LineScanner(std::istream& in, std::size_t sizeLimit, std::size_t lineLimit);
  // Profiles carry keys: the buffer is wiped, whole, when the scanner goes.
  ~LineScanner();
  LineScanner(const LineScanner&) = delete;
  LineScanner& operator=(const LineScanner&) = delete;

  // The view stays valid until the next call.
  Status next(std::string_view& line);

 private:
  bool fill();
  Status scan(std::string_view& line);

  std::istream& in_;
  std::size_t sizeLimit_;
  std::size_t lineLimit_;
  std::string buf_;
  std::size_t pos_ = 0;      // start of the unread part of buf_
  std::size_t scanned_ = 0;  // bytes after pos_ known to hold no line feed
  std::size_t total_ = 0;
  bool eof_ = false;
  bool failed_ = false;
  bool first_ = true;
};

}  // namespace vpnimport
