/*
 * Handles UTF-8 text: checking, trimming, case folding, splitting, conversion to and from UTF-16,
 * and quoting. The functions that look at characters walk the string with decodeRune, which
 * returns a code point and the number of bytes to advance, and those that build new text mostly
 * write through appendUTF8. Invalid input does not stop the walk: a bad byte is reported as the
 * replacement character with size 1, and each caller decides what to make of it. Letter, number
 * and folding lookups are binary searches in sorted tables.
 */
#include "base/text.h"

#include <algorithm>
#include <iterator>

namespace base {
namespace {

// Serves two kinds of table: in the range tables a and b are the inclusive ends, in kSimpleFold a
// maps to b. It has to be declared before the include below, which uses it.
struct CodePair {
  char32_t a;
  char32_t b;
};

#include "unicode_tables.inc"

bool inRanges(const CodePair* first, const CodePair* last, char32_t cp) {
  // Finds the first range that starts after cp; the one before it is then the only candidate,
  // provided the ranges are sorted and don't overlap.
  auto it = std::upper_bound(first, last, cp, [](char32_t v, const CodePair& r) { return v < r.a; });
  if (it == first) return false;
  --it;
  return cp >= it->a && cp <= it->b;
}

// Shown as it is: the ASCII space and graphic characters. Escaped: C0 and
// C1 controls and DEL, every other space character, the soft hyphen, and
// the invisible format characters (zero-width spaces and joiners, the
// directional marks and overrides, U+2060..U+206F, the byte order mark and
// the interlinear annotation marks).
bool isPrintable(char32_t cp) {
  if (cp < 0x7F) return cp >= 0x20;
  if (cp < 0xA0 || cp == 0xAD || isSpace(cp)) return false;
  if ((cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F)) {
    return false;
  }
  return cp != 0xFEFF && !(cp >= 0xFFF9 && cp <= 0xFFFB);
}

}  // namespace

// Needs pos < s.size(). The size returned is at least 1, so a loop that adds it moves forward even
// through invalid bytes. A replacement character that is really in the text has size 3, which
// tells it apart from an error with size 1.
Rune decodeRune(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  const std::size_t left = s.size() - pos;
  if (b0 < 0x80) return {b0, 1};
  auto cont = [&](std::size_t i) { return i < left && (static_cast<unsigned char>(s[pos + i]) & 0xC0) == 0x80; };
  auto bits = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[pos + i]) & 0x3F); };
  // Lead bytes 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (cont(1)) return {((b0 & 0x1Fu) << 6) | bits(1), 2};
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (cont(1) && cont(2)) {
      // For the bytes E2 82 AC this is 0x2000 | 0x80 | 0x2C, which is U+20AC.
      char32_t cp = ((b0 & 0x0Fu) << 12) | (bits(1) << 6) | bits(2);
      // Refuses overlong forms and the UTF-16 surrogates; the four-byte case likewise limits the
      // value to 0x10000..0x10FFFF.
      if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) return {cp, 3};
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (cont(1) && cont(2) && cont(3)) {
      char32_t cp = ((b0 & 0x07u) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3);
      if (cp >= 0x10000 && cp <= 0x10FFFF) return {cp, 4};
    }
  }
  return {kReplacementChar, 1};
}

void appendUTF8(std::string& out, char32_t cp) {
  // Values that UTF-8 can't represent are replaced first, so the output stays valid whatever cp
  // is.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacementChar;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool validUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    Rune r = decodeRune(s, i);
    if (r.cp == kReplacementChar && r.size == 1) return false;
    i += r.size;
  }
  return true;
}

std::string toValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    Rune r = decodeRune(s, i);
    if (r.cp == kReplacementChar && r.size == 1) {
      // Each bad byte gets its own three-byte replacement, so the result can be longer than the
      // input.
      appendUTF8(out, kReplacementChar);
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

bool isSpace(char32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// The result is a view into the caller's text and lives no longer than that text. Invalid bytes
// are not spaces, so they end the trimming and are kept.
std::string_view trimSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    Rune r = decodeRune(s, start);
    if (!isSpace(r.cp)) break;
    start += r.size;
  }
  s.remove_prefix(start);
  // Walk forward to find the end of the last non-space rune, which keeps
  // multi-byte decoding simple and correct.
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    Rune r = decodeRune(s, i);
    i += r.size;
    // For "a b " end becomes 1, then 3, and the last space leaves it there. Text of spaces only is
    // already empty at this point.
    if (!isSpace(r.cp)) end = i;
  }
  return s.substr(0, end);
}

std::string trimmed(std::string_view s) {
  return std::string(trimSpace(s));
}

bool isLetter(char32_t cp) {
  return inRanges(std::begin(kLetterRanges), std::end(kLetterRanges), cp);
}
bool isNumber(char32_t cp) {
  return inRanges(std::begin(kNumberRanges), std::end(kNumberRanges), cp);
}

char32_t simpleFold(char32_t cp) {
  auto first = std::begin(kSimpleFold);
  auto last = std::end(kSimpleFold);
  auto it = std::lower_bound(first, last, cp, [](const CodePair& p, char32_t v) { return p.a < v; });
  // One lookup, not repeated on the result; a code point without an entry is returned unchanged.
  return (it != last && it->a == cp) ? it->b : cp;
}

std::string foldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    Rune r = decodeRune(s, i);
    // Invalid bytes come out as the replacement character, so the result is valid UTF-8.
    appendUTF8(out, simpleFold(r.cp));
    i += r.size;
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    Rune ra = decodeRune(a, i);
    Rune rb = decodeRune(b, j);
    // Folding is looked up only when the code points differ. Since every invalid byte decodes to
    // the same code point, two different invalid bytes compare as equal.
    if (ra.cp != rb.cp && simpleFold(ra.cp) != simpleFold(rb.cp)) return false;
    i += ra.size;
    j += rb.size;
  }
  // Both must end together; otherwise one is only a prefix of the other. The byte lengths may
  // still differ, as folded pairs can have encodings of different sizes.
  return i == a.size() && j == b.size();
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes of multi-byte characters lie outside A to Z, so UTF-8 text stays intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix);
}
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.ends_with(suffix);
}
bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> parts;
  for (;;) {
    auto at = s.find(sep);
    if (at == std::string_view::npos) {
      // The rest after the last separator is a part even when empty: "a," gives "a" and "", and
      // empty text gives one empty part.
      parts.emplace_back(s);
      return parts;
    }
    parts.emplace_back(s.substr(0, at));
    s.remove_prefix(at + sep.size());
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::u16string utf16FromUTF8(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    Rune r = decodeRune(s, i);
    i += r.size;
    if (r.cp >= 0x10000) {
      // Code points above 0xFFFF become a surrogate pair. For U+1F600, v is 0xF600: the upper ten
      // bits give 0xD83D, the lower ten 0xDE00.
      char32_t v = r.cp - 0x10000;
      out += static_cast<char16_t>(0xD800 + (v >> 10));
      out += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
    } else {
      out += static_cast<char16_t>(r.cp);
    }
  }
  return out;
}

std::string utf8FromUTF16(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    // A high surrogate counts only with a low one right after it, and the pair uses up two units.
    // A surrogate without its partner becomes the replacement character.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacementChar;
    }
    appendUTF8(out, c);
  }
  return out;
}

std::string quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    Rune r = decodeRune(s, i);
    // Writes the raw byte as \x and two digits, so invalid input stays visible and differs from a
    // real U+FFFD, which is copied as it is.
    if (r.cp == kReplacementChar && r.size == 1) {
      out += "\\x";
      auto b = static_cast<unsigned char>(s[i]);
      out += hex[b >> 4];
      out += hex[b & 0xF];
      i += 1;
      continue;
    }
    i += r.size;
    switch (r.cp) {
      case '"':
        out += "\\\"";
        // Inside the switch, continue moves on to the next character of the outer loop and skips
        // the general handling below.
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (isPrintable(r.cp)) {
      appendUTF8(out, r.cp);
    } else if (r.cp < 0x20 || r.cp == 0x7F) {
      out += "\\x";
      out += hex[r.cp >> 4];
      out += hex[r.cp & 0xF];
    } else if (r.cp < 0x10000) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += hex[(r.cp >> shift) & 0xF];
    } else {
      out += "\\U";
      for (int shift = 28; shift >= 0; shift -= 4) out += hex[(r.cp >> shift) & 0xF];
    }
  }
  out += '"';
  return out;
}

}  // namespace base
