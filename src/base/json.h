#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace base {

struct JsonStyle {
  // Indent per level; empty writes everything on one line without blanks.
  std::string indent;
  // Writes "<", ">" and "&" as \u003c, \u003e and \u0026 (and U+2028,
  // U+2029 escaped), so the text is safe to embed in HTML.
  bool escapeHTML = false;
};

// Appends `s` as a JSON string: quote and backslash escaped, line feed,
// carriage return and tab as \n \r \t, other control characters as \u00XX,
// invalid UTF-8 bytes as U+FFFD.
void appendJsonString(std::string& out, std::string_view s, bool escapeHTML = false);
std::string jsonString(std::string_view s, bool escapeHTML = false);

// Writes JSON in exactly the order the caller gives, which is how every
// format that other programs read is produced. The caller is responsible
// for pairing begin/end calls.
class JsonWriter {
 public:
  explicit JsonWriter(JsonStyle style = {}) : style_(std::move(style)) {}

  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  JsonWriter& key(std::string_view k);

  JsonWriter& string(std::string_view v);
  JsonWriter& number(std::int64_t v);
  JsonWriter& unsignedNumber(std::uint64_t v);
  // Shortest text that reads back as `v`, without an exponent.
  JsonWriter& floating(double v);
  JsonWriter& boolean(bool v);
  JsonWriter& null();
  // Inserts an already encoded JSON value.
  JsonWriter& raw(std::string_view json);

  // Sizes the output up front. A writer that carries secrets reserves what
  // it will need, so growing leaves no partial copies in released blocks.
  void reserve(std::size_t n) { out_.reserve(n); }

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void beforeValue();
  JsonWriter& close(char bracket);
  void newline();

  JsonStyle style_;
  std::string out_;
  // One entry per open container: number of members written so far.
  std::vector<int> counts_;
  bool afterKey_ = false;
};

std::string formatFloat(double v);

}  // namespace base
