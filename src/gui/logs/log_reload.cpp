#include "gui/logs/log_reload.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <system_error>
#include <vector>

#include "base/fs.h"
#include "base/text.h"
#include "logging/logger.h"

namespace gui {
namespace {

// A strict JSON reader for one line, just enough to tell a well-formed
// object from anything else and to pick out two string members. Every
// reload runs it over every line of a file of up to the log's maximum size,
// so it validates in place and copies only the two texts it keeps.
class LineReader {
 public:
  // `keepMsg` false only checks "msg" without copying it (nor the time),
  // which is all ranking needs.
  LineReader(std::string_view s, bool keepMsg) : p_(s.data()), e_(s.data() + s.size()), keepMsg_(keepMsg) {}

  bool readRow(row& out) {
    out.Level.clear();
    out.Msg.clear();
    out.Time.clear();
    bool haveLevel = false;
    bool haveTime = false;
    skipSpace();
    if (!eat('{')) return false;
    skipSpace();
    if (!eat('}')) {
      for (;;) {
        skipSpace();
        std::string_view key;
        if (!readKey(key)) return false;
        skipSpace();
        if (!eat(':')) return false;
        skipSpace();
        if (key == "level") {
          // Every "level" must be a string or null; the first one counts.
          if (!readStringOrNull(haveLevel ? &scratch_ : &out.Level)) return false;
          haveLevel = true;
        } else if (key == "msg") {
          if (!readStringOrNull(keepMsg_ ? &out.Msg : nullptr)) return false;
        } else if (key == "ts" && keepMsg_ && !haveTime && p_ < e_ && *p_ == '"') {
          if (!readString(&out.Time)) return false;
          haveTime = true;
        } else if (!skipValue()) {
          return false;
        }
        skipSpace();
        if (eat(',')) continue;
        if (eat('}')) break;
        return false;
      }
    }
    skipSpace();
    return p_ == e_;
  }

 private:
  void skipSpace() {
    while (p_ < e_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool eat(char c) {
    if (p_ < e_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }
  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(e_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  bool hex4(unsigned& v) {
    if (e_ - p_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hexValue(p_[i]);
      if (h < 0) return false;
      v = v * 16 + static_cast<unsigned>(h);
    }
    p_ += 4;
    return true;
  }

  // A string at the cursor; decoded into `out` when given. Bytes that are
  // not valid UTF-8 are taken as they stand, as the logger never writes
  // them and a damaged line should still show its level.
  bool readString(std::string* out) {
    if (!eat('"')) return false;
    if (out != nullptr) out->clear();
    const char* run = p_;
    for (;;) {
      skipPlain();
      while (p_ < e_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
      if (p_ == e_ || static_cast<unsigned char>(*p_) < 0x20) return false;
      if (out != nullptr) out->append(run, p_);
      if (*p_ == '"') {
        ++p_;
        return true;
      }
      ++p_;  // the backslash
      if (p_ == e_) return false;
      const char c = *p_++;
      char plain = 0;
      switch (c) {
        case '"':
          plain = '"';
          break;
        case '\\':
          plain = '\\';
          break;
        case '/':
          plain = '/';
          break;
        case 'b':
          plain = '\b';
          break;
        case 'f':
          plain = '\f';
          break;
        case 'n':
          plain = '\n';
          break;
        case 'r':
          plain = '\r';
          break;
        case 't':
          plain = '\t';
          break;
        case 'u': {
          unsigned cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00 && e_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
            const char* back = p_;
            p_ += 2;
            unsigned low = 0;
            if (hex4(low) && low >= 0xDC00 && low < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
              p_ = back;  // a lone high surrogate; the next escape stands alone
            }
          }
          if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;
          if (out != nullptr) base::appendUTF8(*out, static_cast<char32_t>(cp));
          break;
        }
        default:
          return false;
      }
      if (plain != 0 && out != nullptr) out->push_back(plain);
      run = p_;
    }
  }

  // Skips eight bytes at a time while none of them is a quote, a
  // backslash or a control character (most of every log line).
  void skipPlain() {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    while (e_ - p_ >= 8) {
      std::uint64_t v = 0;
      std::memcpy(&v, p_, 8);
      const std::uint64_t quote = v ^ (ones * '"');
      const std::uint64_t slash = v ^ (ones * '\\');
      const std::uint64_t special = ((quote - ones) & ~quote) | ((slash - ones) & ~slash) | ((v - ones * 0x20) & ~v);
      if ((special & highs) != 0) return;
      p_ += 8;
    }
  }

  // A member name, in place unless it holds escapes.
  bool readKey(std::string_view& key) {
    const char* start = p_ + 1;
    if (!readString(nullptr)) return false;
    key = std::string_view(start, static_cast<std::size_t>(p_ - 1 - start));
    if (key.find('\\') == std::string_view::npos) return true;
    p_ = start - 1;
    if (!readString(&key_)) return false;
    key = key_;
    return true;
  }

  bool readStringOrNull(std::string* out) {
    if (p_ < e_ && *p_ == 'n') {
      // null leaves the member as it was, as a decoder into a record does.
      return literal("null");
    }
    return readString(out);
  }

  bool digits() {
    const char* start = p_;
    while (p_ < e_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ != start;
  }
  bool readNumber() {
    eat('-');
    if (eat('0')) {
      // no leading zeros
    } else if (p_ < e_ && *p_ >= '1' && *p_ <= '9') {
      digits();
    } else {
      return false;
    }
    if (eat('.') && !digits()) return false;
    if (p_ < e_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (!eat('+')) eat('-');
      if (!digits()) return false;
    }
    return true;
  }

  // Any value, nested ones without recursion so that a deep line cannot
  // exhaust the stack.
  bool skipValue() {
    nest_.clear();
    for (;;) {
      skipSpace();
      if (p_ == e_) return false;
      bool opened = false;
      switch (*p_) {
        case '{':
          ++p_;
          skipSpace();
          if (eat('}')) break;
          nest_.push_back('}');
          if (!readString(nullptr)) return false;
          skipSpace();
          if (!eat(':')) return false;
          opened = true;
          break;
        case '[':
          ++p_;
          skipSpace();
          if (eat(']')) break;
          nest_.push_back(']');
          opened = true;
          break;
        case '"':
          if (!readString(nullptr)) return false;
          break;
        case 't':
          if (!literal("true")) return false;
          break;
        case 'f':
          if (!literal("false")) return false;
          break;
        case 'n':
          if (!literal("null")) return false;
          break;
        default:
          if (!readNumber()) return false;
      }
      if (opened) continue;  // the first element of the new container
      // After a complete value: close containers, or go on to the next element.
      for (;;) {
        if (nest_.empty()) return true;
        skipSpace();
        if (eat(nest_.back())) {
          nest_.pop_back();
          continue;
        }
        if (!eat(',')) return false;
        if (nest_.back() == '}') {
          skipSpace();
          if (!readString(nullptr)) return false;
          skipSpace();
          if (!eat(':')) return false;
        }
        break;
      }
    }
  }

  const char* p_;
  const char* e_;
  bool keepMsg_;
  std::string key_;
  std::string scratch_;
  std::string nest_;
};

// Lower-cased for a case-insensitive search: ASCII lines (nearly all of
// them) byte by byte, others through Unicode case folding.
void foldInto(std::string_view line, std::string& out) {
  out.resize(line.size());
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c >= 0x80) {
      out = base::foldCase(line);
      return;
    }
    out[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  }
}

}  // namespace

int levelRank(std::string_view level) {
  const std::string lower = base::asciiLower(level);
  for (std::size_t i = 0; i < kLogLevels.size(); ++i) {
    if (lower == kLogLevels[i]) return static_cast<int>(i);
  }
  return 0;
}

bool parseRow(std::string_view line, row& out) {
  return LineReader(line, true).readRow(out);
}

int lineRank(std::string_view line, row& scratch) {
  return LineReader(line, false).readRow(scratch) ? levelRank(scratch.Level) : 0;
}

namespace {

// The rank a line can reach at most, read from the start the logger always
// writes ({"level":"...") without looking further: a line ranks either by
// that first level or, when it does not parse, 0. Lines that do not start
// this way may rank anything.
int rankCeiling(std::string_view line) {
  constexpr std::string_view head = "{\"level\":\"";
  if (!line.starts_with(head)) return static_cast<int>(kLogLevels.size()) - 1;
  line.remove_prefix(head.size());
  const std::size_t end = line.find_first_of("\"\\");
  if (end == std::string_view::npos || line[end] != '"') return static_cast<int>(kLogLevels.size()) - 1;
  return levelRank(line.substr(0, end));
}

}  // namespace

std::filesystem::path logFilePath(const config::Config& cfg) {
  if (base::trimSpace(cfg.LogFilePath).empty()) return base::pathFromUTF8(logging::DefaultLogPath());
  return base::pathFromUTF8(cfg.LogFilePath);
}

std::optional<std::string> startLevel(const config::Config& cfg) {
  if (base::trimSpace(cfg.LogLevel).empty()) return std::string("info");
  std::string lower = base::foldCase(cfg.LogLevel);
  for (const auto l : kLogLevels) {
    if (lower == l) return lower;
  }
  return std::nullopt;
}

ReloadResult reloadLog(const std::filesystem::path& path, std::string_view minLevel, std::string_view filter) {
  ReloadResult result;
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int err = errno != 0 ? errno : ENOENT;
    result.error =
        "Failed to open log file: open " + base::utf8FromPath(path) + ": " + std::generic_category().message(err);
    return result;
  }
  result.opened = true;

  const std::string minText = base::trimmed(minLevel);
  const int minRank = minText.empty() ? 0 : levelRank(minText);
  const std::string needle = base::foldCase(base::trimSpace(filter));

  // The newest lines in a ring; `next` is where the next kept line goes.
  std::vector<std::string> kept(kMaxShownLines);
  std::size_t next = 0;
  std::size_t count = 0;
  row scratch;
  std::string folded;
  auto consider = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!needle.empty()) {
      foldInto(line, folded);
      if (folded.find(needle) == std::string::npos) return;
    }
    if (minRank > 0 && (rankCeiling(line) < minRank || lineRank(line, scratch) < minRank)) return;
    kept[next].assign(line);
    next = (next + 1) % kMaxShownLines;
    if (count < kMaxShownLines) ++count;
  };

  // Reading starts with a 64 KiB buffer, which grows only for a line that
  // does not fit, up to the longest line accepted and its line feed.
  std::vector<char> buf(64 * 1024);
  std::size_t start = 0;
  std::size_t end = 0;
  bool eof = false;
  for (;;) {
    const char* base = buf.data();
    const void* nl = end > start ? std::memchr(base + start, '\n', end - start) : nullptr;
    if (nl != nullptr) {
      const auto at = static_cast<std::size_t>(static_cast<const char*>(nl) - base);
      if (at - start > kMaxLogLineBytes) {
        result.cutShort = true;
        break;
      }
      consider(std::string_view(base + start, at - start));
      start = at + 1;
      continue;
    }
    if (end - start > kMaxLogLineBytes) {
      result.cutShort = true;
      break;
    }
    if (eof) {
      if (end > start) consider(std::string_view(base + start, end - start));
      break;
    }
    if (start > 0) {
      std::memmove(buf.data(), buf.data() + start, end - start);
      end -= start;
      start = 0;
    }
    if (end == buf.size()) buf.resize(std::min(buf.size() * 2, kMaxLogLineBytes + 1 + 64 * 1024));
    in.read(buf.data() + end, static_cast<std::streamsize>(buf.size() - end));
    const auto got = static_cast<std::size_t>(in.gcount());
    end += got;
    if (in.bad()) {
      // What was read so far is shown, without the unfinished last line.
      result.cutShort = true;
      break;
    }
    if (in.eof() || got == 0) eof = true;
  }

  const std::size_t first = count < kMaxShownLines ? 0 : next;
  result.lines.reserve(count);
  for (std::size_t i = 0; i < count; ++i) result.lines.push_back(std::move(kept[(first + i) % kMaxShownLines]));
  return result;
}

}  // namespace gui
