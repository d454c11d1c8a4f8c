#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Paths travel as UTF-8 text inside the program; these convert at the
// boundary so that non-ASCII names survive on Windows too.
std::filesystem::path pathFromUTF8(std::string_view s);
std::string utf8FromPath(const std::filesystem::path& p);

// The value of an environment variable, empty when unset.
std::string getEnv(const std::string& name);

// Replaces `path` atomically: the bytes go to a temporary file in the same
// folder, are flushed to disk, and the file is renamed over `path`. The
// temporary file is removed on every failure. `ownerOnly` creates it
// readable and writable by the owner alone where the platform has modes.
Result<void> writeFileAtomic(const std::filesystem::path& path, std::string_view data, bool ownerOnly = false);

// Reads a whole file.
Result<std::string> readFile(const std::filesystem::path& path);

}  // namespace base
