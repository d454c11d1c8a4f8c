#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace update {

// Bounds on what an archive may hold; anything beyond them is refused
// before memory or time is spent on it.
inline constexpr std::uint64_t kMaxMemberBytes = 512ull << 20;
inline constexpr std::uint64_t kMaxArchiveBytes = 512ull << 20;
inline constexpr std::uint64_t kMaxUnpackedBytes = 1ull << 30;  // whole tar stream
inline constexpr std::size_t kMaxArchiveEntries = 10000;

// True when the lower-cased name ends with ".zip", ".tgz" or ".tar.gz".
bool isArchiveName(std::string_view name);

// Picks the executable out of an archive held in memory. `archiveName`
// decides the format (".zip", ".tgz", ".tar.gz"); the member whose base name
// (lower-cased) is `exeBaseName` (lower-cased, trimmed), "telvix" or
// "telvix.exe" wins, otherwise the first file. Returns its content.
base::Result<std::string> extractBinaryFromArchive(std::string_view archiveName, std::string_view archive,
                                                   std::string_view exeBaseName);

// Reads the archive file (at most kMaxArchiveBytes) and returns the chosen
// member's content. The format comes from `archiveName` (the asset's name).
base::Result<std::string> readSingleBinary(const std::filesystem::path& archive, std::string_view archiveName,
                                           std::string_view exeBaseName);

// Unpacks the chosen member of the archive file into `destination`. The
// format comes from `archiveName` (the asset's name); the destination is
// replaced atomically, so a failure never leaves a partial file there.
base::Result<void> extractSingleBinary(const std::filesystem::path& archive, std::string_view archiveName,
                                       const std::filesystem::path& destination, std::string_view exeBaseName);

// As above, with the format taken from the archive file's own name.
base::Result<void> extractSingleBinary(const std::filesystem::path& archive, const std::filesystem::path& destination,
                                       std::string_view exeBaseName);

}  // namespace update
