#include <cstdio>

#include "base/fs.h"
#include "logging/rotating_writer.h"

namespace logging {

std::FILE* openAppendOwnerOnly(const std::filesystem::path& path) {
  // The file inherits the ACL of the user's profile folder, which is
  // already private to the user.
  return _wfopen(path.c_str(), L"ab");
}

base::Result<void> makeLogDir(const std::filesystem::path& dir) {
  if (dir.empty()) return base::ok();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::fail("mkdir " + base::utf8FromPath(dir) + ": " + ec.message());
  return base::ok();
}

}  // namespace logging
