/*
 * Formats log entries as single JSON lines and sets up the logger from the configuration.
 * InitLogger picks the path, creates the directory, builds a rotating writer and wraps it in a
 * Logger. From then on log() drops entries below the minimum level, encode() builds the line and
 * the sink receives it. Write failures are ignored, so setup is the point where a problem with the
 * directory can still be reported.
 */
#include "logging/logger.h"

#include <filesystem>

#include "base/fs.h"
#include "base/json.h"
#include "base/known_folders.h"
#include "base/text.h"
#include "config/config.h"
#include "logging/rotating_writer.h"

namespace logging {

const char* levelName(Level l) {
  switch (l) {
    case Level::Debug:
      return "debug";
    case Level::Info:
      return "info";
    case Level::Warn:
      return "warn";
    case Level::Error:
      return "error";
  }
  // Reached only by a value outside the enumerators.
  return "info";
}

// Surrounding space and case are ignored, so " Warning " gives Warn. Empty or unknown text gives
// Info, not an error, so a typing mistake in the configuration does not stop the logger.
Level parseLevel(std::string_view text) {
  const std::string v = base::asciiLower(base::trimSpace(text));
  if (v == "debug") return Level::Debug;
  if (v == "warn" || v == "warning") return Level::Warn;
  if (v == "error") return Level::Error;
  return Level::Info;
}

Field String(std::string key, std::string value) {
  return {std::move(key), std::move(value)};
}
Field Int(std::string key, std::int64_t value) {
  return {std::move(key), value};
}
Field Bool(std::string key, bool value) {
  return {std::move(key), value};
}
Field Error(const base::Error& err) {
  return {"error", err.message()};
}
Field Duration(std::string key, base::Duration d) {
  return {std::move(key), d};
}
Field Time(std::string key, const base::Time& t) {
  return {std::move(key), t};
}

std::string callerText(const std::source_location& loc) {
  std::string_view path = loc.file_name();
  // Keep the last folder and the file name, whichever separator the
  // compiler used.
  auto lastSep = path.find_last_of("/\\");
  // With a separator at index 0, lastSep - 1 would wrap around to the largest value. For
  // "/x/src/logging/logger.cpp" the text after the second-last separator is kept,
  // "logging/logger.cpp"; with just one separator the path stays whole.
  if (lastSep != std::string_view::npos && lastSep > 0) {
    auto prevSep = path.find_last_of("/\\", lastSep - 1);
    if (prevSep != std::string_view::npos) path.remove_prefix(prevSep + 1);
  }
  std::string out(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out + ":" + std::to_string(loc.line());
}

Logger::Logger(std::shared_ptr<Sink> sink, Level min, const base::Clock* clock)
    : sink_(std::move(sink)), min_(min), clock_(clock) {}

std::string Logger::encode(Level l, std::string_view msg, std::initializer_list<Field> fields, const Loc& loc) const {
  base::JsonWriter w;
  const base::Time now = base::Time::localFromWall(clock_->now());
  w.beginObject();
  w.key("level").string(levelName(l));
  w.key("ts").string(base::formatRFC3339(now));
  w.key("caller").string(callerText(loc));
  w.key("msg").string(msg);
  for (const Field& f : fields) {
    w.key(f.key);
    // The branch is chosen at compile time from the type held in the field. Durations become a
    // number of seconds, so 1500 ms is written as 1.5. The last branch is meant for base::Time, so
    // a new alternative in the variant needs its own branch above it.
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) {
            w.string(v);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            w.number(v);
          } else if constexpr (std::is_same_v<T, bool>) {
            w.boolean(v);
          } else if constexpr (std::is_same_v<T, base::Duration>) {
            w.floating(base::seconds(v));
          } else {
            w.string(base::formatRFC3339(v));
          }
        },
        f.value);
  }
  w.endObject();
  std::string line = w.take();
  // The line feed joins the entry before the write, so the sink gets a whole line in one call.
  line += '\n';
  return line;
}

void Logger::log(Level l, std::string_view msg, std::initializer_list<Field> fields, Loc loc) const {
  // Tested before encoding, so a suppressed entry costs neither a clock read nor a JSON line.
  if (!enabled(l)) return;
  // A failed write is not the caller's problem; the next entry tries again.
  (void)sink_->write(encode(l, msg, fields, loc));
}

std::string DefaultLogPath() {
  std::string dir = base::userDataDir();
  if (dir.empty()) dir = ".";
  return base::joinPath({dir, "Telvix", "logs", "telvix.log"});
}

base::Result<InitResult> InitLogger(const config::Config& cfg) {
  // Trimming only decides whether the setting is blank; a path that is not blank is used exactly
  // as configured.
  const std::string path = base::trimSpace(cfg.LogFilePath).empty() ? DefaultLogPath() : cfg.LogFilePath;
  const std::filesystem::path file = base::pathFromUTF8(path);
  if (auto made = makeLogDir(file.parent_path()); !made) return base::fail(base::wrap("create log dir", made.error()));

  RotatingWriter::Options opts;
  opts.filename = file;
  opts.maxSizeBytes = megabytes(nonzero(cfg.LogMaxSizeMB, 10));
  opts.maxBackups = nonzero(cfg.LogMaxBackups, 3);
  opts.maxAgeDays = nonzero(cfg.LogMaxAgeDays, 7);
  opts.compress = cfg.LogCompress;
  auto writer = std::make_shared<RotatingWriter>(opts);

  const Level level = parseLevel(cfg.LogLevel);
  // The logger and the closing function share ownership of the writer, so it stays alive as long
  // as either of them does.
  InitResult res{Logger(writer, level), [writer] { writer->close(); }};
  res.logger.info("logger initialized", {String("path", path), String("level", levelName(level))});
  return res;
}

}  // namespace logging
