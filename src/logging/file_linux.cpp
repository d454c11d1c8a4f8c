/*
 * Opens log files for appending and creates their directory, with permissions for the owner only
 * on whatever it creates.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "logging/rotating_writer.h"

namespace logging {

std::FILE* openAppendOwnerOnly(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "a");
  // fdopen takes over the descriptor only on success, so a failure has to close it here.
  if (f == nullptr) ::close(fd);
  return f;
}

base::Result<void> makeLogDir(const std::filesystem::path& dir) {
  if (dir.empty()) return base::ok();
  // Created owner-only: the log names connections and servers.
  std::error_code ec;
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    // Parents that exist are fine; a plain file in last place also gives EEXIST and is caught
    // below.
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::fail("mkdir " + partial.string() + ": " + std::strerror(errno));
    }
  }
  if (!std::filesystem::is_directory(dir, ec)) return base::fail("mkdir " + dir.string() + ": not a directory");
  return base::ok();
}

}  // namespace logging
