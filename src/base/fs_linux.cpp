#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/fs.h"

namespace base {

std::string getEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v == nullptr ? std::string() : std::string(v);
}

Result<void> writeFileAtomic(const std::filesystem::path& path, std::string_view data, bool ownerOnly) {
  const std::string target = path.string();
  std::string tmpl = (path.parent_path().empty() ? std::string(".") : path.parent_path().string()) + "/." +
                     path.filename().string() + ".tmp-XXXXXX";
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return fail("create temporary file for " + target + ": " + std::strerror(errno));
  auto failWith = [&](const std::string& what) {
    const std::string msg = what + ": " + std::strerror(errno);
    ::close(fd);
    ::unlink(tmpl.c_str());
    return fail(msg);
  };
  if (::fchmod(fd, ownerOnly ? 0600 : 0644) != 0) return failWith("set mode of " + tmpl);
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failWith("write " + tmpl);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return failWith("sync " + tmpl);
  if (::close(fd) != 0) {
    const std::string msg = "close " + tmpl + ": " + std::strerror(errno);
    ::unlink(tmpl.c_str());
    return fail(msg);
  }
  if (::rename(tmpl.c_str(), target.c_str()) != 0) {
    const std::string msg = "rename " + tmpl + " to " + target + ": " + std::strerror(errno);
    ::unlink(tmpl.c_str());
    return fail(msg);
  }
  return ok();
}

}  // namespace base
