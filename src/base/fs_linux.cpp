#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/fs.h"

namespace base {

std::string getEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v == nullptr ? std::string() : std::string(v);
}

namespace {

Error osError(std::string_view op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

class FdFile final : public FileSystem::TempFile {
 public:
  FdFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FdFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  const std::string& path() const override { return path_; }

  Result<void> setMode(unsigned mode) override {
    if (::fchmod(fd_, static_cast<mode_t>(mode)) != 0) return fail(osError("chmod", path_, errno));
    return ok();
  }

  Result<void> write(std::string_view data) override {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(osError("write", path_, errno));
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return ok();
  }

  Result<void> sync() override {
    if (::fsync(fd_) != 0) return fail(osError("sync", path_, errno));
    return ok();
  }

  Result<void> close() override {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return fail(osError("close", path_, errno));
    return ok();
  }

 private:
  int fd_;
  std::string path_;
};

class FdReadFile final : public FileSystem::ReadFile {
 public:
  FdReadFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FdReadFile() override { ::close(fd_); }
  FdReadFile(const FdReadFile&) = delete;
  FdReadFile& operator=(const FdReadFile&) = delete;

  Result<std::string> readAtMost(std::size_t limit) override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return fail(osError("stat", path_, errno));
    std::string data;
    data.resize(std::min<std::size_t>(limit, static_cast<std::size_t>(st.st_size) + 1));
    std::size_t done = 0;
    for (;;) {
      if (done == data.size()) {
        if (data.size() >= limit) break;
        data.resize(std::min(limit, data.size() * 2 + 4096));
      }
      const ssize_t n = ::read(fd_, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(osError("read", path_, errno));
      }
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    data.resize(done);
    return data;
  }

  Result<void> restrict() override {
    if (::fchmod(fd_, 0600) != 0) return fail(osError("chmod", path_, errno));
    return ok();
  }

 private:
  int fd_;
  std::string path_;
};

class LinuxFileSystem final : public FileSystem {
 public:
  Result<std::string> userConfigDir() override {
    const std::string xdg = getEnv("XDG_CONFIG_HOME");
    if (!xdg.empty()) {
      if (xdg[0] != '/') return fail("path in $XDG_CONFIG_HOME is relative");
      return xdg;
    }
    const std::string home = getEnv("HOME");
    if (home.empty()) return fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
    return home + "/.config";
  }

  Result<void> makeDirs(const std::string& dir) override {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return ok();
      return fail("mkdir " + dir + ": not a directory");
    }
    const std::size_t slash = dir.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
      if (auto r = makeDirs(dir.substr(0, slash)); !r) return r;
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(osError("mkdir", dir, errno));
    return ok();
  }

  Result<Info> inspect(const std::string& path) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return Info{};
      return fail(osError("lstat", path, errno));
    }
    return Info{true, S_ISREG(st.st_mode), static_cast<std::uint64_t>(st.st_size)};
  }

  Result<std::unique_ptr<ReadFile>> openRead(const std::string& path) override {
    // No link following and no blocking on a FIFO swapped in after inspect.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return fail(osError("open", path, errno));
    auto file = std::make_unique<FdReadFile>(fd, path);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(osError("stat", path, errno));
    if (!S_ISREG(st.st_mode)) return fail("open " + path + ": not a regular file");
    return std::unique_ptr<ReadFile>(std::move(file));
  }

  Result<std::unique_ptr<TempFile>> createTemp(const std::string& dir, const std::string& name) override {
    const std::string path = dir + "/" + name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(osError("open", path, errno));
    return std::unique_ptr<TempFile>(std::make_unique<FdFile>(fd, path));
  }

  Result<void> rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return fail("rename " + from + " " + to + ": " + std::strerror(errno));
    }
    // Make the new directory entry itself durable; the rename has already
    // happened, so a failure here changes nothing the caller could act on.
    const std::size_t slash = to.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : to.substr(0, slash));
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      (void)::fsync(dfd);
      ::close(dfd);
    }
    return ok();
  }

  Result<void> remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return fail(osError("remove", path, errno));
    return ok();
  }
};

}  // namespace

std::shared_ptr<FileSystem> NewPlatformFileSystem() {
  static const std::shared_ptr<FileSystem> fs = std::make_shared<LinuxFileSystem>();
  return fs;
}

}  // namespace base
