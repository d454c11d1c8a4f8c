/*
 * Tests the log viewer in two layers. The LogReload tests call the reading functions directly on
 * files in a temporary folder: level and text filters, the limits on lines and line length, and a
 * row parser that is compared with nlohmann's over thousands of altered lines. The LogViewerTest
 * tests open the real dialog, work its widgets, run Qt's events by hand and count reloads to see
 * what caused one. Their fixture closes the dialog and flushes its deferred deletion before the
 * temporary folder goes away.
 */
#include "gui/logs/log_viewer.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/fs.h"
#include "base/text.h"
#include "gui/logs/log_reload.h"
#include "gui/qt_env.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

void writeFile(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}
// Runs events for `ms` milliseconds.
void waitMs(int ms) {
  // The timeout given to processUntil lies a second past ms, so normally the elapsed time ends the
  // wait and not the timeout.
  QElapsedTimer t;
  t.start();
  (void)guitest::processUntil([&] { return t.elapsed() >= ms; }, std::chrono::milliseconds(ms + 1000));
}
// Grows the file in place, unlike writeFile, which truncates it first.
void appendFile(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::app) << text;
}

// The arguments are pasted into the JSON unescaped, so a message with a quote, a backslash or a
// control character would make the line malformed.
std::string entry(const std::string& level, const std::string& msg) {
  return R"({"level":")" + level + R"(","ts":"2026-12-16T01:00:00Z","caller":"gui/x.cpp:1","msg":")" + msg + "\"}";
}

// A log with every level, a line that is not JSON and two lines that carry
// a second "level" (as a field of that name is written).
const std::string kMixed =
    entry("debug", "probe") + "\n" + entry("info", "Reconnect started") + "\n" + entry("warn", "slow helper") + "\n" +
    entry("error", "reconnect FAILED") + "\n" + "plain text, not json\n" + entry("ERROR", "upper case level") + "\n" +
    entry("fatal", "unknown level") + "\n" + R"({"level":3,"msg":"level not a string"})" + "\n" +
    R"({"level":"error","msg":"cut off")" + "\n" + R"({"level":"info","msg":"logger initialized","level":"debug"})" +
    "\n" + R"({"level":"debug","msg":"field named level","level":"error"})" + "\r\n" +
    entry("info", "\xC3\x84rger mit dem Tunnel") + "\n";

// What a full JSON parser makes of a line: whether it is an object, and the
// first top-level "level" and the types of the top-level "level" and "msg"
// members.
class Expect : public nlohmann::json::json_sax_t {
 public:
  // A null is allowed for both members: it counts as the first level but leaves the level text
  // empty.
  bool null() override { return value(Kind::Null, ""); }
  bool boolean(bool) override { return value(Kind::Other, ""); }
  bool number_integer(number_integer_t) override { return value(Kind::Other, ""); }
  bool number_unsigned(number_unsigned_t) override { return value(Kind::Other, ""); }
  bool number_float(number_float_t, const string_t&) override { return value(Kind::Other, ""); }
  bool string(string_t& s) override { return value(Kind::String, s); }
  bool binary(binary_t&) override { return value(Kind::Other, ""); }
  // The outermost object sets the flag. A nested one is reported as a value before the depth
  // rises, so {"msg":{}} is judged at depth 1 and fails the type check.
  bool start_object(std::size_t) override {
    if (depth_ == 0)
      object = true;
    else
      value(Kind::Other, "");
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  // For an array at the top the value call returns at once because the depth is 0, and object
  // stays false.
  bool start_array(std::size_t) override {
    value(Kind::Other, "");
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  // Only keys of the outermost object are remembered, so a "level" inside a nested object has no
  // effect.
  bool key(string_t& k) override {
    if (depth_ == 1) key_ = k;
    return true;
  }
  // nlohmann refuses a number too large for a double although its form is correct. The flag tells
  // that case from a real syntax error, so the comparison can leave it out.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    overflow = std::string_view(e.what()).find("number overflow") != std::string_view::npos;
    return false;
  }

  bool object = false;
  bool overflow = false;
  // Cleared when a top-level "level" or "msg" is neither a string nor null, also in a repeated
  // member.
  bool typesOk = true;
  bool haveLevel = false;
  std::string level;

 private:
  enum class Kind { Null, String, Other };
  // Called for scalars and for the opening of nested containers, and acts only at depth 1. The
  // first "level" fixes the level; a later one is still checked for its type, so
  // {"level":"info","level":3} keeps info but clears typesOk.
  bool value(Kind kind, const std::string& s) {
    if (depth_ != 1) return true;
    if (key_ == "level" || key_ == "msg") {
      if (kind == Kind::Other) typesOk = false;
      if (key_ == "level" && !haveLevel) {
        haveLevel = true;
        if (kind == Kind::String) level = s;
      }
    }
    key_.clear();
    return true;
  }
  int depth_ = 0;
  std::string key_;
};

struct ReloadCase {
  const char* name;
  const char* level;
  const char* filter;
  std::vector<std::string> shown;  // the messages, in file order
};

// A line that does not parse as a row is returned whole, which is why the expected lists hold raw
// JSON for the numeric level and the cut-off line.
std::vector<std::string> shownMessages(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    gui::row r;
    out.push_back(gui::parseRow(line, r) ? r.Msg : line);
  }
  return out;
}

TEST(LogReload, LevelsAndFilters) {
  // The twelve lines of kMixed in file order. The first "level" of a line decides: "logger
  // initialized" counts as info, and "field named level" as debug despite the error that follows
  // it.
  const std::vector<std::string> all = {"probe",
                                        "Reconnect started",
                                        "slow helper",
                                        "reconnect FAILED",
                                        "plain text, not json",
                                        "upper case level",
                                        "unknown level",
                                        R"({"level":3,"msg":"level not a string"})",
                                        R"({"level":"error","msg":"cut off")",
                                        "logger initialized",
                                        "field named level",
                                        "\xC3\x84rger mit dem Tunnel"};
  const std::vector<ReloadCase> cases = {
      {"debug shows every line", "debug", "", all},
      {"nothing selected shows every line", "", "", all},
      {"info hides debug, non-JSON and unknown levels",
       "info",
       "",
       {"Reconnect started", "slow helper", "reconnect FAILED", "upper case level", "logger initialized",
        "\xC3\x84rger mit dem Tunnel"}},
      {"warn hides info", "warn", "", {"slow helper", "reconnect FAILED", "upper case level"}},
      {"the level is trimmed and lower-cased", "  ERROR ", "", {"reconnect FAILED", "upper case level"}},
      {"a filter in capitals matches any case", "debug", "RECONNECT", {"Reconnect started", "reconnect FAILED"}},
      {"the filter is trimmed", "debug", "  failed  ", {"reconnect FAILED"}},
      {"a blank filter filters nothing", "debug", "   ", all},
      {"filter and level together", "warn", "reconnect", {"reconnect FAILED"}},
      {"a non-ASCII filter folds too", "info", "\xC3\xA4RGER", {"\xC3\x84rger mit dem Tunnel"}},
  };
  testsupport::TempDir dir;
  const auto path = dir / "telvix.log";
  writeFile(path, kMixed);
  for (const auto& c : cases) {
    const gui::ReloadResult r = gui::reloadLog(path, c.level, c.filter);
    EXPECT_TRUE(r.opened) << c.name;
    EXPECT_EQ(shownMessages(r.lines), c.shown) << c.name;
    // One line of kMixed ends in a carriage return and a line feed, so the cases that show it
    // check that both are removed.
    for (const auto& line : r.lines) {
      EXPECT_EQ(line.find('\r'), std::string::npos) << c.name << ": the carriage return stays in the line";
    }
  }
}

TEST(LogReload, ParsesOnlyWellFormedObjects) {
  // The pairs give the line and whether it must read as warn. The three lines with 100000 brackets
  // show that depth alone refuses nothing: balanced nesting inside an object is accepted, an
  // unclosed one is refused, and a bare array is no object.
  const std::vector<std::pair<std::string, bool>> lines = {
      {R"({"level":"warn","msg":"m"})", true},
      {R"(  {"a":[1,-2.5e+3,{"b":[true,false,null,"x\"y"]}],"level":"warn"}  )", true},
      {R"({"l\u0065vel":"\u0077arn"})", true},
      {R"({"s":"\ud83d\ude00 \ud800 lone","level":"warn"})", true},
      {R"({})", false},  // well-formed, but no level: rank 0
      {R"({"level":"warn",})", false},
      {R"({"level":"warn"} trailing)", false},
      {R"({"level":"warn","n":01})", false},
      {R"({"level":"warn","n":1.})", false},
      {R"({"level":"warn","s":"tab	inside"})", false},
      {R"({"level":"warn","s":"\x"})", false},
      {R"({"level":"warn","a":[1,]})", false},
      {R"({"level":"warn","o":{"k" 1}})", false},
      {R"(["level","warn"])", false},
      {R"({"level":"warn","msg":5})", false},
      {R"({"level":"warn","msg":null})", true},
      {std::string(100000, '[') + std::string(100000, ']'), false},
      {R"({"level":"warn","deep":)" + std::string(100000, '[') + std::string(100000, ']') + "}", true},
      {R"({"level":"warn","deep":)" + std::string(100000, '[') + "}", false},
  };
  for (const auto& [line, warn] : lines) {
    gui::row scratch;
    // Rank 2 is warn, and a malformed line has another rank. The line is cut to 80 characters so a
    // failure in a deeply nested case stays readable.
    EXPECT_EQ(gui::lineRank(line, scratch) == 2, warn) << line.substr(0, 80);
  }
}

// Every line one edit away from a few real entries, read by the viewer and
// by nlohmann's parser: what parses as an object with string (or null)
// "level" and "msg" members is read with the same level, and the rest is
// refused. Lone surrogate escapes (taken as U+FFFD), numbers beyond a
// double (checked for their form only) and bytes that are not UTF-8 (taken
// as they stand) are the differences allowed.
TEST(LogReload, ReadsLinesAsAFullJSONParserDoes) {
  const std::vector<std::string> seeds = {
      R"({"level":"warn","ts":"2026-12-16T01:00:00+01:00","caller":"gui/x.cpp:1","msg":"m","n":-1.5e3,"b":[true,false,null,{"k":"v"}]})",
      R"({"level":"info","msg":"logger initialized","path":"C:\\Users\\t\"x\".log","level":"debug"})",
      R"( {"l\u0065vel" : "\u0045rror", "msg":null, "e":{}, "a":[] } )",
  };
  // Structural characters, pieces of numbers and literals, a control character that JSON forbids
  // inside strings, and a lone lead byte that makes a line invalid UTF-8.
  const std::string alphabet = "{}[]:,\"\\ 0-1.eEtnul\x01\xC3";
  std::vector<std::string> lines;
  for (const auto& seed : seeds) {
    // Each position gives one line with the character removed and 21 with it replaced, one for
    // each character of the alphabet.
    for (std::size_t i = 0; i < seed.size(); ++i) {
      lines.push_back(seed.substr(0, i) + seed.substr(i + 1));
      for (const char c : alphabet) lines.push_back(seed.substr(0, i) + c + seed.substr(i + 1));
    }
  }
  int agreed = 0;
  for (const auto& line : lines) {
    gui::row got;
    // Called before the UTF-8 check, so the reader also runs over the invalid lines, though its
    // result is not compared there.
    const bool read = gui::parseRow(line, got);
    if (!base::validUTF8(line)) continue;
    Expect want;
    // The last argument makes the parser strict: text after the closing brace is an error.
    const bool parsed = nlohmann::json::sax_parse(line, &want, nlohmann::json::input_format_t::json, true);
    if (parsed && want.object && want.typesOk) {
      EXPECT_TRUE(read) << line;
      EXPECT_EQ(got.Level, want.level) << line;
    } else if (!want.overflow && line.find("\\u") == std::string::npos) {
      EXPECT_FALSE(read) << line;
    }
    ++agreed;
  }
  // Keeps the test from passing with nearly all lines skipped as invalid UTF-8.
  EXPECT_GT(agreed, 1000);
}

TEST(LogReload, TheLevelAtTheStartOfALineIsReadLikeAnyOther) {
  testsupport::TempDir dir;
  const auto path = dir / "telvix.log";
  // Four lines whose start invites a shortcut. The escaped level must be decoded to warn, the
  // later error must not lift the debug line, the blank before the comma must not hide the level,
  // and the bad escape must refuse its line although the level before it is readable.
  writeFile(path, std::string(R"({"level":"\u0077arn","msg":"escaped level"})") + "\n" +
                      R"({"level":"debug","msg":"second level ignored","level":"error"})" + "\n" +
                      R"({"level":"error" ,"msg":"blank before the colon"})" + "\n" +
                      R"({"level":"error","msg":"bad escape \q"})" + "\n");
  EXPECT_EQ(shownMessages(gui::reloadLog(path, "warn", "").lines),
            (std::vector<std::string>{"escaped level", "blank before the colon"}));
}

TEST(LogReload, KeepsTheLast2000MatchingLinesInOrder) {
  testsupport::TempDir dir;
  const auto path = dir / "telvix.log";
  std::string text;
  for (int i = 1; i <= 5000; ++i) text += entry("info", "line " + std::to_string(i)) + "\n";
  text += entry("debug", "hidden at info") + "\n";
  writeFile(path, text);
  const gui::ReloadResult r = gui::reloadLog(path, "info", "");
  const auto shown = shownMessages(r.lines);
  ASSERT_EQ(shown.size(), 2000u);
  // The last 2000 of 5000 matching lines are 3001 to 5000.
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(shown[i], "line " + std::to_string(3001 + i));
}

TEST(LogReload, ALineOver1MiBEndsTheReading) {
  testsupport::TempDir dir;
  const auto path = dir / "telvix.log";
  // The text around the x's is 25 bytes long, 23 before and 2 after, so this line has exactly the
  // largest length that is still read.
  const std::string longest = R"({"level":"info","msg":")" + std::string(gui::kMaxLogLineBytes - 25, 'x') + "\"}";
  ASSERT_EQ(longest.size(), gui::kMaxLogLineBytes);
  // The same line appears once at the limit and once a byte over it. The first is shown; the
  // second ends the reading, so "after" is not reached.
  writeFile(path, entry("info", "before") + "\n" + longest + "\n" + entry("info", "between") + "\n" + longest + "y\n" +
                      entry("info", "after") + "\n");
  const gui::ReloadResult r = gui::reloadLog(path, "debug", "");
  const auto shown = shownMessages(r.lines);
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0], "before");
  EXPECT_EQ(shown[1].size(), gui::kMaxLogLineBytes - 25);
  EXPECT_EQ(shown[2], "between");
  EXPECT_TRUE(r.cutShort);

  // The same without a final line feed.
  writeFile(path, entry("info", "only") + "\n" + longest + "z");
  EXPECT_EQ(shownMessages(gui::reloadLog(path, "debug", "").lines), std::vector<std::string>{"only"});
}

TEST(LogReload, AMissingFileShowsTheOpenError) {
  testsupport::TempDir dir;
  const auto path = dir / "missing.log";
  const gui::ReloadResult r = gui::reloadLog(path, "info", "");
  EXPECT_FALSE(r.opened);
  EXPECT_EQ(r.error, "Failed to open log file: open " + base::utf8FromPath(path) + ": No such file or directory");
  EXPECT_TRUE(r.lines.empty());
}

TEST(LogReload, StartLevelAndPath) {
  // An empty or blank level falls back to info. Anything else is lower-cased but not trimmed, and
  // gives no start level unless it then equals an option of the select.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"", "info"},
      {"   ", "info"},
      {"WARN", "warn"},
      {"Debug", "debug"},
      {"warning", std::nullopt},  // the logger's spelling, but no option of the select
      {" warn", std::nullopt},    // blanks are kept
      {"verbose", std::nullopt},
  };
  for (const auto& [level, want] : cases) {
    config::Config cfg;
    cfg.LogLevel = level;
    EXPECT_EQ(gui::startLevel(cfg), want) << "LogLevel \"" << level << "\"";
  }
  config::Config cfg;
  // A blank path selects the default file, while a path with other characters is taken as it is,
  // trailing blank included.
  cfg.LogFilePath = "  ";
  EXPECT_EQ(gui::logFilePath(cfg).filename(), "telvix.log");
  cfg.LogFilePath = "/var/tmp/x.log ";
  EXPECT_EQ(gui::logFilePath(cfg), std::filesystem::path("/var/tmp/x.log "));
}

// The viewer dialog with its posted reloads run where the test chooses.
class LogViewerTest : public ::testing::Test {
 protected:
  // Shows a dialog on path that deletes itself when closed. The viewer member is a QPointer, so it
  // turns null then and TearDown can tell whether there is still something to close.
  gui::LogViewer* open(std::optional<std::string> level = "info", std::chrono::milliseconds watch = 1000ms) {
    gui::LogViewer::Options o;
    o.path = path;
    o.level = std::move(level);
    o.watchInterval = watch;
    auto* v = new gui::LogViewer(std::move(o));
    v->setAttribute(Qt::WA_DeleteOnClose);
    v->show();
    viewer = v;
    return v;
  }
  void TearDown() override {
    if (viewer) viewer->close();
    guitest::processPending();
    // Qt's processEvents passes over deferred deletions posted at this level, so they are sent
    // explicitly; otherwise the dialog would outlive the test.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  // A column of the rows, top to bottom.
  std::vector<std::string> column(int c) const {
    std::vector<std::string> out;
    // Reads the model and not the painted cells, so rows scrolled out of sight are included.
    const QAbstractItemModel* m = viewer->Rows()->model();
    for (int r = 0; r < m->rowCount(); ++r) out.push_back(m->index(r, c).data().toString().toStdString());
    return out;
  }
  std::vector<std::string> messages() const { return column(2); }

  testsupport::TempDir dir;
  // Built from dir, which therefore has to be declared first.
  std::filesystem::path path = dir / "telvix.log";
  QPointer<gui::LogViewer> viewer;
};

TEST_F(LogViewerTest, LayoutAndStartValues) {
  writeFile(path, kMixed);
  auto* v = open("warn");
  EXPECT_EQ(v->windowTitle(), "Log Viewer (current file)");
  EXPECT_EQ(v->size(), QSize(900, 600));
  EXPECT_EQ(v->LevelSelect()->count(), 4);
  EXPECT_EQ(v->LevelSelect()->currentText(), "warn");
  EXPECT_EQ(v->FilterEntry()->placeholderText(), "Filter text (optional)");
  EXPECT_TRUE(v->LiveBox()->isChecked());
  const QAbstractItemModel* m = v->Rows()->model();
  EXPECT_EQ(m->columnCount(), 3);
  EXPECT_EQ(m->headerData(0, Qt::Horizontal).toString(), "Time");
  EXPECT_EQ(m->headerData(1, Qt::Horizontal).toString(), "Level");
  EXPECT_EQ(m->headerData(2, Qt::Horizontal).toString(), "Message");
  EXPECT_GE(v->Rows()->height(), v->Rows()->fontMetrics().lineSpacing() * 12);
  EXPECT_TRUE(v->Detail()->isReadOnly());
  EXPECT_FALSE(v->ErrorLine()->isVisibleTo(v));
  EXPECT_EQ(v->RefreshButton()->text(), "Refresh");
  EXPECT_EQ(v->CloseButton()->text(), "Close");
  EXPECT_EQ(v->Reloads(), 1) << "one reload before the dialog is shown";
  EXPECT_EQ(messages(), (std::vector<std::string>{"slow helper", "reconnect FAILED", "upper case level"}));

  v->LevelSelect()->setCurrentText("debug");
  EXPECT_EQ(v->Reloads(), 2) << "a level change reloads at once";
  EXPECT_EQ(messages().size(), 12u);
}

// Each line is a row of time, level and message (a line that is not an
// entry is all message); a long message wraps inside its column, also a
// run without blanks, and the row grows with it; the selected line is shown
// as written below, and stays selected when the log grows.
TEST_F(LogViewerTest, RowsOfTimeLevelAndMessageWithTheLineAsWrittenBelow) {
  const std::string withFields =
      R"({"level":"warn","ts":"2026-12-16T01:00:00+01:00","caller":"gui/x.cpp:1","msg":"vpn disconnected","entry":"Office"})";
  std::string words;
  for (int i = 0; i < 60; ++i) words += "reconnect attempt failed ";
  words.pop_back();
  const std::string run(600, 'k');  // a key or a path: no blank to wrap at
  writeFile(path, withFields + "\n" + "plain text, not json\n" + entry("error", words) + "\n" + entry("info", run) +
                      "\n" + R"({"level":"info","msg":"two\nlines"})" + "\n");
  auto* v = open("debug");
  // Lets pending layout events run, so that the widths and heights measured below are final.
  guitest::processPending();
  // The T between date and time becomes a blank and the zone is kept as written. A line that is
  // not an entry and an entry without "ts" both leave the cell empty.
  EXPECT_EQ(column(0), (std::vector<std::string>{"2026-12-16 01:00:00+01:00", "", "2026-12-16 01:00:00Z",
                                                 "2026-12-16 01:00:00Z", ""}));
  EXPECT_EQ(column(1), (std::vector<std::string>{"warn", "", "error", "info", "info"}));
  // A line feed in a message appears as Qt's line separator character, which breaks the line
  // inside the cell.
  const std::string lineBreak = QString(QChar::LineSeparator).toStdString();
  EXPECT_EQ(messages(), (std::vector<std::string>{"vpn disconnected", "plain text, not json", words, run,
                                                  "two" + lineBreak + "lines"}));

  QTableView* rows = v->Rows();
  const QFontMetrics fm = rows->fontMetrics();
  const int line = fm.lineSpacing();
  const int width = rows->columnWidth(2);
  EXPECT_LE(rows->columnViewportPosition(2) + width, rows->viewport()->width()) << "no scrolling sideways";
  EXPECT_LT(rows->rowHeight(0), 2 * line);
  // At least the lines the text needs at that width, give or take the
  // blanks dropped where it wraps.
  const auto linesFor = [&](const std::string& text) {
    // The width of the text on one line divided by the column width, less one, and at least 2. A
    // text 3100 pixels wide in a column of 500 gives 6 - 1 = 5 lines.
    return std::max(2, fm.horizontalAdvance(QString::fromStdString(text)) / width - 1);
  };
  EXPECT_GE(rows->rowHeight(2), linesFor(words) * line);
  EXPECT_GE(rows->rowHeight(3), linesFor(run) * line);
  EXPECT_GE(rows->rowHeight(4), 2 * line);

  // A narrower window wraps into more lines.
  const int tall = rows->rowHeight(2);
  v->resize(600, 600);
  // Waits for the taller row, since the heights need not be recomputed by the time resize returns.
  EXPECT_TRUE(guitest::processUntil([&] { return rows->rowHeight(2) > tall; }, 2s));
  EXPECT_LE(rows->columnViewportPosition(2) + rows->columnWidth(2), rows->viewport()->width());

  EXPECT_TRUE(v->Detail()->toPlainText().isEmpty());
  rows->selectRow(0);
  EXPECT_EQ(v->Detail()->toPlainText().toStdString(), withFields);
  rows->selectRow(1);
  EXPECT_EQ(v->Detail()->toPlainText().toStdString(), "plain text, not json");
  // Selects the first row again, so the refresh below has a selection to preserve.
  rows->selectRow(0);

  appendFile(path, entry("info", "more") + "\n");
  v->RefreshButton()->click();
  ASSERT_EQ(messages().size(), 6u);
  const QModelIndexList picked = rows->selectionModel()->selectedRows();
  ASSERT_EQ(picked.size(), 1);
  EXPECT_EQ(picked.front().row(), 0);
  EXPECT_EQ(v->Detail()->toPlainText().toStdString(), withFields);

  // A line that is no longer shown takes the selection and the detail with it.
  v->LevelSelect()->setCurrentText("error");
  EXPECT_EQ(messages(), std::vector<std::string>{words});
  EXPECT_TRUE(rows->selectionModel()->selectedRows().isEmpty());
  EXPECT_TRUE(v->Detail()->toPlainText().isEmpty());
}

TEST_F(LogViewerTest, NoStartLevelShowsEveryLine) {
  writeFile(path, kMixed);
  auto* v = open(std::nullopt);
  // An index of -1 means that no level is chosen, which reads the file as with an empty level.
  EXPECT_EQ(v->LevelSelect()->currentIndex(), -1);
  EXPECT_EQ(messages().size(), 12u);
}

// The wait after a keystroke is the viewer's own timer, set here to an hour
// so the machine's load cannot end it: every keystroke starts it afresh
// and nothing reloads until it ends, then one reload.
TEST_F(LogViewerTest, TypingReloadsOnceAfterTheLastKeystroke) {
  writeFile(path, kMixed);
  gui::LogViewer::Options o;
  o.path = path;
  o.level = "debug";
  o.debounce = 1h;
  auto* v = new gui::LogViewer(std::move(o));
  v->setAttribute(Qt::WA_DeleteOnClose);
  v->show();
  viewer = v;
  QTimer* wait = v->DebounceTimer();
  wait->setTimerType(Qt::PreciseTimer);  // a coarse hour is rounded: no restart would show
  EXPECT_EQ(v->Reloads(), 1);
  EXPECT_FALSE(wait->isActive());
  for (const char* text : {"r", "re", "rec", "reconnect"}) {
    SCOPED_TRACE(text);
    std::this_thread::sleep_for(5ms);  // the user pauses; the wait runs on
    // The pause has used up some of the running wait, so a restart shows as a larger remaining
    // time. For the first text the timer is idle and reports -1, which is smaller as well.
    const int before = wait->remainingTime();
    v->FilterEntry()->setText(text);
    EXPECT_TRUE(wait->isActive());
    EXPECT_GT(wait->remainingTime(), before) << "the wait starts afresh";
    guitest::processPending();
    EXPECT_EQ(v->Reloads(), 1);
  }
  // Restarts the timer with no delay, so it fires as soon as events are processed. It is inactive
  // afterwards, which shows that it does not repeat.
  wait->start(0);  // the hour has passed
  ASSERT_TRUE(guitest::processUntil([&] { return v->Reloads() == 2; }, 10s));
  EXPECT_FALSE(wait->isActive());
  EXPECT_EQ(messages(), (std::vector<std::string>{"Reconnect started", "reconnect FAILED"}));
}

TEST_F(LogViewerTest, AMissingFileThenCreatedReloadsWithinASecond) {
  // Opened before the file exists, so the first reload fails and the viewer has to notice the file
  // appearing.
  open("info");
  EXPECT_TRUE(viewer->ErrorLine()->isVisibleTo(viewer));
  EXPECT_EQ(viewer->ErrorLine()->text().toStdString(),
            "Failed to open log file: open " + base::utf8FromPath(path) + ": No such file or directory");
  EXPECT_TRUE(messages().empty());
  writeFile(path, entry("info", "the file is there") + "\n");
  QElapsedTimer t;
  t.start();
  ASSERT_TRUE(guitest::processUntil([&] { return messages() == std::vector<std::string>{"the file is there"}; }, 2s));
  EXPECT_FALSE(viewer->ErrorLine()->isVisibleTo(viewer));
  // The watch interval of 1000 ms plus 300 ms of slack for the reload and the event loop.
  EXPECT_LE(t.elapsed(), 1300);

  // A growing file is followed.
  appendFile(path, entry("warn", "more") + "\n");
  ASSERT_TRUE(guitest::processUntil([&] { return messages().size() == 2; }, 2s));
}

TEST_F(LogViewerTest, UntickingLiveStopsAutomaticReloadsButRefreshStillReloads) {
  writeFile(path, entry("info", "first") + "\n");
  auto* v = open("info", 20ms);
  v->LiveBox()->setChecked(false);
  appendFile(path, entry("info", "second") + "\n");
  // Ten watch intervals of 20 ms, time enough for a live viewer to notice the added line.
  waitMs(200);
  EXPECT_EQ(v->Reloads(), 1);
  v->RefreshButton()->click();
  EXPECT_EQ(messages(), (std::vector<std::string>{"first", "second"}));

  // Following resumes for changes made after the box is ticked again, without reopening the
  // dialog.
  v->LiveBox()->setChecked(true);
  appendFile(path, entry("info", "third") + "\n");
  ASSERT_TRUE(guitest::processUntil([&] { return messages().size() == 3; }, 2s));
}

TEST_F(LogViewerTest, CloseStopsTheWatcherOnceAndLateReloadsFindNothing) {
  writeFile(path, entry("info", "first") + "\n");
  std::mutex mu;
  std::vector<std::function<void()>> posted;
  gui::LogViewer::Options o;
  o.path = path;
  o.level = "info";
  o.watchInterval = 10ms;
  // Collects the reloads instead of running them, so the test can hold one back until the dialog
  // is gone. The lock lets post be called from another thread while the test looks at the list.
  o.post = [&](std::function<void()> fn) {
    std::lock_guard lock(mu);
    posted.push_back(std::move(fn));
  };
  auto* v = new gui::LogViewer(std::move(o));
  v->setAttribute(Qt::WA_DeleteOnClose);
  QPointer<gui::LogViewer> guard(v);
  v->show();
  appendFile(path, entry("info", "second") + "\n");
  // Waits until the watcher has handed over at least one reload, without which the end of the test
  // would check nothing.
  ASSERT_TRUE(guitest::processUntil([&] {
    std::lock_guard lock(mu);
    return !posted.empty();
  }));
  v->CloseButton()->click();
  EXPECT_FALSE(v->Watching());
  v->StopWatching();  // a second time does nothing
  guitest::processPending();
  // Carries out the deletion requested by the close, so the tasks below really run after the
  // dialog has been destroyed.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(guard.isNull()) << "the dialog deletes itself when closed";
  std::lock_guard lock(mu);
  for (auto& fn : posted) fn();  // a reload handed over before the close runs over nothing
}

}  // namespace
