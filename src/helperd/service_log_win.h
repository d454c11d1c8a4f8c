#pragma once

// Windows only: where the service's log goes. There is no journal to catch
// standard error under the Service Control Manager, so the service keeps
// the program's kind of log itself (JSON lines in a size-rotated file) and
// tells the Event Log when it starts, stops and fails.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "logging/logger.h"

namespace helperd::win {

enum class EventType { Info, Error };

// Writes one entry to the Application log under the service's source.
using EventReport = std::function<void(EventType type, const std::string& text)>;
EventReport SystemEventLog();

// The file name of the log in its folder.
inline constexpr std::string_view ServiceLogName = "telvix-helper.log";

struct ServiceLog {
  logging::Logger logger;
  // Flushes and closes the file; safe to call more than once.
  std::function<void()> close;
};

// The service's logger: every line to `dir`/telvix-helper.log (rotated at
// 10 MB, three backups kept for seven days, as the program's own) and to
// standard error; error lines also go to the Event Log through `report`,
// as "message: error". No folder, or one that cannot be made, leaves the
// file out.
ServiceLog OpenServiceLog(const std::filesystem::path& dir, EventReport report);

// The Event Log's record of the service as an event source: the helper's
// own message table (one message: the text itself) in `helperPath`.
base::Result<void> RegisterEventLogSource(const std::string& helperPath);
base::Result<void> UnregisterEventLogSource();

}  // namespace helperd::win
