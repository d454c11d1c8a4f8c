#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Standard base64 (RFC 4648 alphabet with "+" and "/", "=" padding).
std::string encodeBase64(const void* data, std::size_t len);
std::string encodeBase64(std::string_view data);
// Decodes standard padded base64. Refuses characters outside the alphabet
// (line breaks included), missing or misplaced padding and lengths that are
// not a multiple of four. Unused low bits of the last symbol are ignored.
std::optional<std::vector<std::uint8_t>> decodeBase64(std::string_view s);

// Lower-case hexadecimal.
std::string encodeHex(const void* data, std::size_t len);
std::string encodeHex(std::string_view data);
// Accepts upper and lower case; refuses odd lengths and other characters.
std::optional<std::vector<std::uint8_t>> decodeHex(std::string_view s);

// Overwrites a buffer with zeros in a way the optimiser keeps.
void wipe(void* data, std::size_t len);
// Overwrites every byte the container's storage holds, up to its capacity
// (a value shortened earlier leaves its tail behind the size), then empties
// it. The storage is kept, so nothing is reallocated on the way.
void wipe(std::string& s);
void wipe(std::u16string& s);
void wipe(std::vector<std::uint8_t>& v);
// Makes room for at least `capacity` bytes. When that moves the content to a
// larger buffer, the old one is wiped before it is freed, so a growing
// buffer of secret text leaves no copies behind.
void reserveWiped(std::string& s, std::size_t capacity);

// Wipes the string when it goes out of scope, on every path.
class Wiper {
 public:
  explicit Wiper(std::string& s) : s_(s) {}
  ~Wiper() { wipe(s_); }
  Wiper(const Wiper&) = delete;
  Wiper& operator=(const Wiper&) = delete;

 private:
  std::string& s_;
};

}  // namespace base
