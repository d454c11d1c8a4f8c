/*
 * Keeps the recent connection events in memory, newest first, and mirrors them to the preferences
 * as JSON. Add writes the whole list back after each event, and Load reads it in again. Both pass
 * the rendered labels to the view, Load directly and Add through the poster. The mutex is released
 * before the view is called, because Render locks it again.
 */
#include "gui/history.h"

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "gui/time_text.h"

namespace gui {

std::string encodeHistory(const std::vector<HistoryEntry>& entries) {
  // Written by hand so that the key order is the documented one.
  auto arr = nlohmann::ordered_json::array();
  for (const auto& e : entries) {
    nlohmann::ordered_json o;
    o["ts"] = base::formatRFC3339Nano(e.TS);
    o["kind"] = e.Kind;
    o["detail"] = e.Detail;
    o["source"] = e.Source;
    arr.push_back(std::move(o));
  }
  // An indent of -1 keeps the text on one line; the replace handler substitutes invalid UTF-8 in a
  // string, where the default handler would throw.
  return arr.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

base::Result<std::vector<HistoryEntry>> decodeHistory(std::string_view text) {
  // With exceptions turned off, bad JSON comes back as a discarded value, which is tested next.
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return base::fail("history is not valid JSON");
  if (!doc.is_array()) return base::fail("history is not a JSON array");
  std::vector<HistoryEntry> out;
  for (const auto& item : doc) {
    if (!item.is_object()) return base::fail("history entry is not an object");
    HistoryEntry e;
    // Unknown keys are skipped and missing ones leave the field at its default, but one value of
    // the wrong type fails the whole list.
    for (const auto& [key, value] : item.items()) {
      if (key == "ts") {
        if (!value.is_string()) return base::fail("history entry: ts is not a string");
        auto t = base::parseRFC3339(value.get<std::string>());
        if (!t) return base::fail(base::wrap("history entry: ts", t.error()));
        e.TS = *t;
      } else if (key == "kind" || key == "detail" || key == "source") {
        if (!value.is_string()) return base::fail("history entry: " + key + " is not a string");
        (key == "kind" ? e.Kind : key == "detail" ? e.Detail : e.Source) = value.get<std::string>();
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

History::History(Prefs& prefs, logging::Logger log, Poster post, View view)
    : prefs_(prefs), log_(std::move(log)), post_(std::move(post)), view_(std::move(view)) {}

void History::Load() {
  const std::string stored = base::trimmed(prefs_.String(kHistoryKey));
  if (stored.empty()) return;
  auto decoded = decodeHistory(stored);
  if (!decoded) {
    log_.warn("failed to load history; clearing", {logging::Error(decoded.error())});
    return;
  }
  // Cuts from the end, where the oldest entries are: of seven stored, the first five stay.
  if (decoded->size() > kHistoryLength) decoded->resize(kHistoryLength);
  std::string lastChange;
  {
    std::lock_guard lock(mu_);
    entries_ = std::move(*decoded);
    if (entries_.empty()) return;
    lastChange = "Last change: " + longLocalTime(entries_.front().TS);
  }
  if (view_) view_(Render(), lastChange);
}

void History::Add(const std::string& kind, const std::string& detail, const std::string& source, const base::Time& at) {
  {
    std::lock_guard lock(mu_);
    entries_.insert(entries_.begin(), HistoryEntry{at, kind, detail, source});
    if (entries_.size() > kHistoryLength) entries_.resize(kHistoryLength);
    // Stored under the lock, so that of two concurrent calls the later list is also the one
    // written last.
    prefs_.SetString(kHistoryKey, encodeHistory(entries_));
  }
  log_.info("history entry", {logging::String("kind", kind), logging::String("detail", detail),
                              logging::String("source", source), logging::Time("ts", at)});
  if (!post_ || !view_) return;
  // Render runs when the posted task does, so the labels show the list as it is then. The task
  // captures this, so the History must still exist at that point.
  post_([this, at] { view_(Render(), "Last change: " + longLocalTime(at)); });
}

std::vector<HistoryEntry> History::Entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

History::Labels History::Render() const {
  std::lock_guard lock(mu_);
  Labels labels;
  // Slots without an entry stay empty strings: with two entries, labels 2 to 4 are blank.
  for (std::size_t i = 0; i < kHistoryLength && i < entries_.size(); ++i) {
    const auto& e = entries_[i];
    labels[i] = shortLocalTime(e.TS) + " \u2014 " + e.Kind + " \u2014 " + e.Detail;
  }
  return labels;
}

}  // namespace gui
