#include "base/fs.h"

#include <fstream>
#include <iterator>

namespace base {

std::filesystem::path pathFromUTF8(std::string_view s) {
  return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

std::string utf8FromPath(const std::filesystem::path& p) {
  const std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

Result<std::string> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("open " + utf8FromPath(path) + ": cannot open file");
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail("read " + utf8FromPath(path) + ": read error");
  return data;
}

}  // namespace base
