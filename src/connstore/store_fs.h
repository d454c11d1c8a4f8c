#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace connstore {

// The file operations the connection store needs, one implementation per
// platform (store_fs_linux.cpp, store_fs_win.cpp). Errors carry the OS's
// reason and the path; the store adds what it was doing.
class StoreFs {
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
    // Owner read and write only.
    virtual base::Result<void> restrict() = 0;
    virtual base::Result<void> write(std::string_view data) = 0;
    virtual base::Result<void> sync() = 0;
    virtual base::Result<void> close() = 0;
  };

  // An existing store file, opened for reading without following a link.
  class ReadFile {
   public:
    virtual ~ReadFile() = default;
    // At most `limit` bytes.
    virtual base::Result<std::string> readAtMost(std::size_t limit) = 0;
    // Owner read and write only, set on this open file (Windows: its
    // read-only attribute is cleared through the handle). Never by path:
    // what is at the path may have changed since it was read.
    virtual base::Result<void> restrict() = 0;
  };

  virtual ~StoreFs() = default;

  // The user's configuration folder.
  virtual base::Result<std::string> userConfigDir() = 0;
  // The path made absolute and clean.
  virtual base::Result<std::string> absolute(std::string_view path) = 0;
  // Creates a folder and its missing parents, owner-only.
  virtual base::Result<void> makeDirs(const std::string& dir) = 0;
  // What is at `path`, without following a link.
  virtual base::Result<Info> inspect(const std::string& path) = 0;
  // Opens a regular file without following a link; fails when it is no
  // longer a regular file.
  virtual base::Result<std::unique_ptr<ReadFile>> openRead(const std::string& path) = 0;
  // Creates `dir`/`name`, failing when it exists.
  virtual base::Result<std::unique_ptr<TempFile>> createTemp(const std::string& dir, const std::string& name) = 0;
  // Moves `from` over `to`, replacing it.
  virtual base::Result<void> rename(const std::string& from, const std::string& to) = 0;
  virtual base::Result<void> remove(const std::string& path) = 0;
  // Names of the entries of a folder.
  virtual base::Result<std::vector<std::string>> list(const std::string& dir) = 0;
};

// The platform's implementation.
std::shared_ptr<StoreFs> NewPlatformStoreFs();

}  // namespace connstore
