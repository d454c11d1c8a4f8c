#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// One decoded code point and the bytes it took. Invalid UTF-8 decodes as
// U+FFFD with size 1, so every byte is consumed exactly once.
struct Rune {
  char32_t cp;
  std::size_t size;
};
constexpr char32_t kReplacementChar = 0xFFFD;

Rune decodeRune(std::string_view s, std::size_t pos);
void appendUTF8(std::string& out, char32_t cp);
bool validUTF8(std::string_view s);
// Replaces each invalid byte by U+FFFD.
std::string toValidUTF8(std::string_view s);

// Unicode white space (the Z categories, tab, line feed, vertical tab, form
// feed, carriage return, U+0085).
bool isSpace(char32_t cp);
std::string_view trimSpace(std::string_view s);
std::string trimmed(std::string_view s);

// Unicode general categories L* and N*.
bool isLetter(char32_t cp);
bool isNumber(char32_t cp);

// Simple case folding of one code point.
char32_t simpleFold(char32_t cp);
// True when both texts are equal under simple Unicode case folding.
bool equalFold(std::string_view a, std::string_view b);
// ASCII lower-casing; only ever used on texts whose meaning is ASCII
// (switch values, keywords), where locale-free behaviour matters.
std::string asciiLower(std::string_view s);
// Unicode lower-casing by simple folding, for comparisons of user texts.
std::string foldCase(std::string_view s);

bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
bool contains(std::string_view s, std::string_view part);
// Splits at every occurrence of `sep` (which must not be empty).
std::vector<std::string> split(std::string_view s, std::string_view sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// UTF-8 <-> UTF-16 for the Windows boundary. Invalid input becomes U+FFFD.
std::u16string utf16FromUTF8(std::string_view s);
std::string utf8FromUTF16(std::u16string_view s);

// The text in double quotes, for messages: '"' and '\\' are escaped with a
// backslash; \a \b \f \n \r \t \v by their letter; other controls and
// bytes that are not UTF-8 as \xHH; other characters that are not printable
// (see isPrintable in text.cpp) as \uHHHH or \UHHHHHHHH; everything else
// is copied as it is.
std::string quote(std::string_view s);

}  // namespace base
