#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <string_view>

#include "base/error.h"
#include "update/update.h"

namespace update {

// The executable path as the operating system reports it now (one per
// platform); executablePath() remembers the first answer.
base::Result<std::filesystem::path> readExecutablePath();

// Removal whose failure does not matter (the file may be absent).
void removeQuietly(const std::filesystem::path& p);

// The first `limit` bytes of a file (all of a shorter one).
base::Result<std::string> readHead(const std::filesystem::path& p, std::size_t limit);

// "rename FROM TO: reason" on failure.
base::Result<void> renameFile(const std::filesystem::path& from, const std::filesystem::path& to);

using RenameFn = std::function<base::Result<void>(const std::filesystem::path&, const std::filesystem::path&)>;

// Activation with the rename step given, so tests can make it fail.
base::Result<void> applyPendingStagedUpdateWith(const std::filesystem::path& exe, const RenameFn& rename);

// A file written from the start, with errors that name it.
class OutputFile {
 public:
  base::Result<void> create(const std::filesystem::path& p);
  base::Result<void> write(std::string_view data);
  base::Result<void> close();

 private:
  std::filesystem::path path_;
  std::ofstream out_;
};

}  // namespace update
