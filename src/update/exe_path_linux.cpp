/*
 * Finds the running program's path on Linux by reading the link /proc/self/exe.
 */
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "update/files.h"

namespace update {

base::Result<std::filesystem::path> readExecutablePath() {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return base::fail(std::string("readlink /proc/self/exe: ") + std::strerror(errno));
  // `readlink` cuts a long path without an error, so a completely filled buffer counts as too
  // long; 4095 bytes is the longest accepted.
  if (static_cast<std::size_t>(n) >= buf.size()) return base::fail("readlink /proc/self/exe: path too long");
  buf.resize(static_cast<std::size_t>(n));
  return std::filesystem::path(buf);
}

}  // namespace update
