/*
 * Checks the history list: its JSON form, its loading from preferences, the limit of five entries
 * and the label text. The fixture wires a real preferences file in a temporary folder and an
 * in-memory log to the history, and queues posted tasks instead of running them. A test thus sees
 * that an add is stored at once, while its labels change only when runPosted runs the queue.
 */
#include "gui/history.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "qt_env.h"
#include "support/memory_log.h"
#include "support/temp_dir.h"

namespace {

// The last field is the offset from UTC in seconds; zero makes the time print with a Z.
base::Time at(std::int64_t unixSec, std::int32_t nsec = 0) {
  return base::Time{unixSec, nsec, 0};
}

// Entries lie one second apart and carry their number in the detail, so a test can tell which ones
// survived and in what order.
gui::HistoryEntry entry(int i) {
  return {at(1700000000 + i), "Disconnected", "d" + std::to_string(i), "monitor"};
}

struct Shown {
  gui::History::Labels labels;
  std::string lastChange;
  int renders = 0;
};

// The history is declared last because it is built from the members above it and its callbacks
// write to shown and posted.
struct Fixture {
  testsupport::TempDir dir;
  gui::QtPrefs prefs{base::utf8FromPath(dir / "prefs.ini")};
  std::shared_ptr<testsupport::MemoryLog> log = std::make_shared<testsupport::MemoryLog>();
  Shown shown;
  std::vector<std::function<void()>> posted;
  gui::History history{prefs, testsupport::memoryLogger(log), [this](std::function<void()> f) { posted.push_back(f); },
                       [this](const gui::History::Labels& l, const std::string& last) {
                         shown.labels = l;
                         shown.lastChange = last;
                         ++shown.renders;
                       }};
  void runPosted() {
    for (auto& f : posted) f();
    posted.clear();
  }
};

// The offset of 3600 s moves 22:13:20 UTC to 23:13:20+01:00. The 500000000 ns print as .5 without
// trailing zeros, and a whole second prints no fraction at all.
TEST(HistoryJSON, KeyOrderAndFractionalSeconds) {
  const std::vector<gui::HistoryEntry> list = {
      {base::Time{1700000000, 500000000, 3600}, "Reconnect failed", "helper: \"x\"", "ui"},
      {at(1700000000), "Connected", "", "monitor"},
  };
  const std::string text = gui::encodeHistory(list);
  EXPECT_EQ(text,
            R"([{"ts":"2023-11-14T23:13:20.5+01:00","kind":"Reconnect failed","detail":"helper: \"x\"","source":"ui"},)"
            R"({"ts":"2023-11-14T22:13:20Z","kind":"Connected","detail":"","source":"monitor"}])");
  EXPECT_EQ(gui::decodeHistory(text).value(), list);
}

TEST(History, LoadAndAdd) {
  std::vector<gui::HistoryEntry> sevenList;
  for (int i = 0; i < 7; ++i) sevenList.push_back(entry(i));
  const std::string seven = gui::encodeHistory(sevenList);

  struct Case {
    const char* name;
    const char* stored;  // nullptr: nothing stored
    std::string storedText;
    std::size_t loaded;
    bool warned;
  } cases[] = {
      {"nothing stored", nullptr, "", 0, false},
      {"blank", "  \n", "", 0, false},
      {"not JSON", "{oops", "", 0, true},
      {"not an array", R"({"ts":"x"})", "", 0, true},
      {"bad time", R"([{"ts":"yesterday","kind":"Connected","detail":"","source":"monitor"}])", "", 0, true},
      {"seven written by hand: the first five", "", seven, 5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // The generated seven-entry text travels in storedText; its stored field is empty but not
    // null, just so that something is written. The other cases leave storedText empty and use the
    // literal.
    if (c.stored) f.prefs.SetString("history_v1", c.storedText.empty() ? c.stored : c.storedText);
    f.history.Load();
    ASSERT_EQ(f.history.Entries().size(), c.loaded);
    EXPECT_EQ(f.log->count("failed to load history; clearing"), c.warned ? 1 : 0);
    if (c.loaded > 0) {
      EXPECT_EQ(f.history.Entries().front(), entry(0));
      // The posted queue has not been run here, so this one render came straight from Load.
      EXPECT_EQ(f.shown.renders, 1) << "shown before any status arrives";
      EXPECT_EQ(f.shown.lastChange.rfind("Last change: ", 0), 0u);
      EXPECT_FALSE(f.shown.labels[4].empty());
    }
    // The next add replaces whatever was stored with the list in memory.
    f.history.Add("Connected", "up", "monitor", at(1800000000));
    const auto stored = gui::decodeHistory(f.prefs.String("history_v1")).value();
    // Five loaded entries plus the new one would be six, so the oldest drops out; with nothing
    // loaded the new entry stands alone.
    ASSERT_EQ(stored.size(), std::min<std::size_t>(c.loaded + 1, 5));
    EXPECT_EQ(stored.front().Detail, "up");
  }
}

TEST(History, SixAddsKeepTheLastFiveNewestFirst) {
  Fixture f;
  for (int i = 0; i < 6; ++i) f.history.Add("Disconnected", "d" + std::to_string(i), "monitor", at(1700000000 + i));
  const auto stored = gui::decodeHistory(f.prefs.String("history_v1")).value();
  ASSERT_EQ(stored.size(), 5u);
  EXPECT_EQ(stored.front().Detail, "d5");
  EXPECT_EQ(stored.back().Detail, "d1");
  // Every add is logged, also for the entry that has since fallen off the list.
  EXPECT_EQ(f.log->count("history entry"), 6);
  EXPECT_NE(f.log->text().find(R"("kind":"Disconnected","detail":"d5","source":"monitor","ts":")"), std::string::npos);
  // Labels change on the user-interface thread only.
  EXPECT_EQ(f.shown.renders, 0);
  f.runPosted();
  EXPECT_GT(f.shown.renders, 0);
  EXPECT_NE(f.shown.labels[0].find(" \u2014 Disconnected \u2014 d5"), std::string::npos) << f.shown.labels[0];
}

TEST(History, RenderShowsTimeKindAndDetailButNotTheSource) {
  Fixture f;
  f.history.Add("Reconnect requested", "", "ui", at(1700000000));
  const auto labels = f.history.Render();
  // An empty detail still keeps its separator, so the label ends in a dash and a blank.
  EXPECT_TRUE(labels[0].ends_with(" \u2014 Reconnect requested \u2014 ")) << labels[0];
  EXPECT_EQ(labels[0].find("ui"), std::string::npos);
  // The first separator follows the time directly, so its position is the 19 characters of the
  // layout. Only the length is compared, which keeps the test independent of the local time zone.
  EXPECT_EQ(labels[0].find(" \u2014"), std::string("2006-01-02 15:04:05").size());
  for (std::size_t i = 1; i < labels.size(); ++i) EXPECT_EQ(labels[i], "");
}

}  // namespace
