#pragma once

#include <QPointer>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "config/config.h"
#include "gui/status_handler.h"
#include "gui/ui_thread.h"
#include "logging/logger.h"

namespace gui {

// Whether `name` is a backup the logger's rotation made of the log file
// `logName`: its base name, "-", the UTC rotation time as
// 2006-01-02T15-04-05.000, its extension, and ".gz" when compressed.
bool isRotatedBackup(std::string_view name, std::string_view logName);

// The files an export packs, in order: the log file itself, then the other
// entries of its folder whose names begin with its full name, then its
// rotated backups, oldest first (each group by name). Fails with
// "read log dir: ..." when the folder cannot be listed.
base::Result<std::vector<std::filesystem::path>> logExportFiles(const std::filesystem::path& logPath);

// "telvix-logs-20240305-140405.zip" for that local time.
std::string suggestedExportName(const base::Time& local);

// Writes `files` as a ZIP archive to `dest`: one stored (uncompressed)
// entry per regular file, named by its base name, with its size,
// modification time and permission bits. A file that cannot be examined
// or opened is left out. The archive replaces `dest` only once it is
// complete; the error names what failed, and a destination that cannot be
// closed is also logged as "Error closing log file". Returns the number of
// entries.
base::Result<int> writeLogArchive(const std::vector<std::filesystem::path>& files, const std::filesystem::path& dest,
                                  const logging::Logger& log);

// What the export asks of the user and shows.
class ExportPrompts {
 public:
  virtual ~ExportPrompts() = default;
  // The destination, or nothing when the user cancelled.
  virtual std::optional<std::filesystem::path> ChooseDestination(const std::string& suggestedName) = 0;
  virtual void ShowError(const std::string& text) = 0;
  virtual void ShowInfo(const std::string& title, const std::string& text) = 0;
};

struct ExportDeps {
  std::shared_ptr<ExportPrompts> prompts;
  logging::Logger log;
  const base::Clock* clock = &base::systemClock();
  // Where the archive is written, and how its outcome comes back to the
  // user-interface thread.
  Spawner spawn;
  Poster post;
};

// Lists the files, asks for the destination, writes the archive off the
// user-interface thread and reports the outcome.
void exportLogsWith(ExportDeps deps, const config::Config& cfg);

// The export as the main window offers it, with Qt's file and message
// dialogs over `parent`.
void exportLogs(QWidget* parent, const logging::Logger& log, const config::Config& cfg);

}  // namespace gui
