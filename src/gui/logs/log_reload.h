#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace gui {

// One log line as the viewer reads it.
struct row {
  std::string Level;
  std::string Msg;
  // The entry's "ts" when it is a string; empty otherwise.
  std::string Time;
};

// The levels the viewer offers, lowest first; a level's rank is its index.
inline constexpr std::array<std::string_view, 4> kLogLevels = {"debug", "info", "warn", "error"};

// Lines longer than this end the reading; the lines kept so far are shown.
inline constexpr std::size_t kMaxLogLineBytes = 1024 * 1024;
// Only the newest matching lines are kept and shown.
inline constexpr std::size_t kMaxShownLines = 2000;

// "debug" 0, "info" 1, "warn" 2, "error" 3, case-insensitively; any other
// text (the logger's more severe levels too) ranks 0.
int levelRank(std::string_view level);

// Reads `line` as one JSON object into `out`. False when the line is not a
// well-formed JSON object or when "level" or "msg" holds something other
// than a string (or null). When "level" or "ts" appears twice (a field of
// that name after the entry's own), the first value counts: the logger
// always writes the entry's own level and time first.
bool parseRow(std::string_view line, row& out);

// The rank a line is filtered by: its level's rank when it parses, else 0.
int lineRank(std::string_view line, row& scratch);

// The log file the viewer and the export work on: `LogFilePath` as
// configured when it is not blank, else the logger's default location.
std::filesystem::path logFilePath(const config::Config& cfg);

// The level the viewer's select starts at: the lower-cased `LogLevel` when
// it is not blank (nothing when it names no offered level, blanks
// included), else "info".
std::optional<std::string> startLevel(const config::Config& cfg);

struct ReloadResult {
  // The kept lines, oldest first, without their line ends.
  std::vector<std::string> lines;
  // Why the file could not be opened; empty when it was.
  std::string error;
  bool opened = false;
  // Whether an over-long line or a read error ended the reading early.
  bool cutShort = false;
};

// Reads the whole file and keeps the last kMaxShownLines lines whose rank is
// at least that of `minLevel` (trimmed, lower-cased; empty means every
// line) and that contain `filter` (trimmed, compared case-insensitively;
// blank filters nothing).
ReloadResult reloadLog(const std::filesystem::path& path, std::string_view minLevel, std::string_view filter);

}  // namespace gui
