#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

// Paths travel as UTF-8 text inside the program; these convert at the
// boundary so that non-ASCII names survive on Windows too.
std::filesystem::path pathFromUTF8(std::string_view s);
std::string utf8FromPath(const std::filesystem::path& p);

// The value of an environment variable, empty when unset.
std::string getEnv(const std::string& name);

// Reads a whole file.
Result<std::string> readFile(const std::filesystem::path& path);

// The file operations behind atomic writes and link-safe reads, one
// implementation per platform (fs_linux.cpp, fs_win.cpp) and replaceable in
// tests. Errors read "OP PATH: reason"; callers add what they were doing.
class FileSystem {
 public:
  struct Info {
    bool exists = false;
    bool regular = false;
    std::uint64_t size = 0;
  };

  // A newly created file that nobody else has opened.
  class TempFile {
   public:
    virtual ~TempFile() = default;
    virtual const std::string& path() const = 0;
    // Sets the POSIX permission bits on the open file; Windows files have
    // none and inherit the folder's ACL, so there it does nothing.
    virtual Result<void> setMode(unsigned mode) = 0;
    virtual Result<void> write(std::string_view data) = 0;
    virtual Result<void> sync() = 0;
    virtual Result<void> close() = 0;
  };

  // An existing file, opened for reading without following a link.
  class ReadFile {
   public:
    virtual ~ReadFile() = default;
    // At most `limit` bytes.
    virtual Result<std::string> readAtMost(std::size_t limit) = 0;
    // Owner read and write only, set on this open file (Windows: its
    // read-only attribute is cleared through the handle). Never by path:
    // what is at the path may have changed since it was read.
    virtual Result<void> restrict() = 0;
  };

  virtual ~FileSystem() = default;

  // The user's configuration folder.
  virtual Result<std::string> userConfigDir() = 0;
  // The path made absolute and clean. The platforms share the standard
  // library's form; fakes may override it.
  virtual Result<std::string> absolute(std::string_view path);
  // Creates a folder and its missing parents, owner-only.
  virtual Result<void> makeDirs(const std::string& dir) = 0;
  // What is at `path`, without following a link.
  virtual Result<Info> inspect(const std::string& path) = 0;
  // Opens a regular file without following a link; fails when it is no
  // longer a regular file.
  virtual Result<std::unique_ptr<ReadFile>> openRead(const std::string& path) = 0;
  // Creates `dir`/`name` readable and writable by the owner alone, failing
  // when anything (a link too) is already there.
  virtual Result<std::unique_ptr<TempFile>> createTemp(const std::string& dir, const std::string& name) = 0;
  // Moves `from` over `to`, replacing it, and makes the new entry durable.
  virtual Result<void> rename(const std::string& from, const std::string& to) = 0;
  virtual Result<void> remove(const std::string& path) = 0;
  // Names of the entries of a folder (the standard library's listing on
  // every platform; fakes may override it).
  virtual Result<std::vector<std::string>> list(const std::string& dir);
};

// The platform's implementation.
std::shared_ptr<FileSystem> NewPlatformFileSystem();

struct WriteOptions {
  // POSIX permission bits of the new file, whatever the umask.
  unsigned mode = 0644;
  // Names the file in errors ("write connection store: write PATH: ...");
  // empty leaves the file system's error as it is.
  std::string what;
};

// A file replaced in one step: the bytes go to a temporary file in the
// target's folder, named ".STEM-DIGITS.tmp", created exclusively and
// owner-only; commit() flushes it to disk and renames it over the target.
// Until then the target is untouched, and a file never committed is closed
// and removed when this is destroyed.
class AtomicFile {
 public:
  static Result<AtomicFile> create(FileSystem& fs, const std::filesystem::path& target, WriteOptions options = {});

  AtomicFile(AtomicFile&&) noexcept = default;
  AtomicFile& operator=(AtomicFile&&) = delete;
  ~AtomicFile();

  Result<void> write(std::string_view data);
  Result<void> commit();

 private:
  AtomicFile(FileSystem& fs, std::string target, WriteOptions options, std::unique_ptr<FileSystem::TempFile> file);
  Result<void> failed(std::string_view step, const Error& e);

  FileSystem* fs_;
  std::string target_;
  WriteOptions options_;
  std::unique_ptr<FileSystem::TempFile> file_;
  std::string tmpPath_;
  bool done_ = false;
};

// Replaces `path` with `data` through an AtomicFile.
Result<void> writeFileAtomic(FileSystem& fs, const std::filesystem::path& path, std::string_view data,
                             const WriteOptions& options = {});
Result<void> writeFileAtomic(const std::filesystem::path& path, std::string_view data,
                             const WriteOptions& options = {});

// Whether `name` is a temporary file an atomic write of `target` creates,
// so that those a killed process left behind can be cleared away.
bool isAtomicWriteTemp(std::string_view name, const std::filesystem::path& target);

}  // namespace base
