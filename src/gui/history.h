#pragma once

#include <array>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "gui/prefs.h"
#include "gui/ui_thread.h"
#include "logging/logger.h"

namespace gui {

struct HistoryEntry {
  base::Time TS;
  std::string Kind;
  std::string Detail;
  std::string Source;
  bool operator==(const HistoryEntry&) const = default;
};

inline constexpr std::size_t kHistoryLength = 5;
inline constexpr const char* kHistoryKey = "history_v1";

// The stored form: one JSON array, newest first, keys "ts", "kind",
// "detail", "source" in that order.
std::string encodeHistory(const std::vector<HistoryEntry>& entries);
base::Result<std::vector<HistoryEntry>> decodeHistory(std::string_view text);

// The five most recent connection events, kept in the preferences and shown
// in the main window.
class History {
 public:
  using Labels = std::array<std::string, kHistoryLength>;
  // Shows the labels and the "Last change: " line; always called on the
  // user-interface thread.
  using View = std::function<void(const Labels& labels, const std::string& lastChange)>;

  History(Prefs& prefs, logging::Logger log, Poster post, View view);

  // Reads the stored list (on the user-interface thread, before the window
  // is shown).
  void Load();
  // Callable from any thread.
  void Add(const std::string& kind, const std::string& detail, const std::string& source, const base::Time& at);

  std::vector<HistoryEntry> Entries() const;
  Labels Render() const;

 private:
  Prefs& prefs_;
  logging::Logger log_;
  Poster post_;
  View view_;
  mutable std::mutex mu_;
  std::vector<HistoryEntry> entries_;
};

}  // namespace gui
