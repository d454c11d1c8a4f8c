#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>

#include "base/clock.h"
#include "base/error.h"
#include "base/time.h"

namespace config {
struct Config;
}

namespace logging {

enum class Level { Debug = 0, Info = 1, Warn = 2, Error = 3 };

const char* levelName(Level l);
// Trimmed and lower-cased: "debug", "warn"/"warning", "error"; anything else is info.
Level parseLevel(std::string_view text);

// One typed key/value of an entry.
struct Field {
  std::string key;
  std::variant<std::string, std::int64_t, bool, base::Duration, base::Time> value;
};

Field String(std::string key, std::string value);
Field Int(std::string key, std::int64_t value);
Field Bool(std::string key, bool value);
// Logged under "error" as the error's message.
Field Error(const base::Error& err);
// Seconds with fraction.
Field Duration(std::string key, base::Duration d);
Field Time(std::string key, const base::Time& t);

// Where encoded lines go. Implementations serialise their writes.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual base::Result<void> write(std::string_view line) = 0;
};

// The structured logger: one JSON object per line with "level", "ts",
// "caller", "msg" and then the fields in the order given. A default
// constructed logger discards everything. Copies share the sink; safe to use
// from any thread.
class Logger {
 public:
  using Loc = std::source_location;

  Logger() = default;
  Logger(std::shared_ptr<Sink> sink, Level min, const base::Clock* clock = &base::systemClock());

  bool enabled(Level l) const { return sink_ != nullptr && l >= min_; }
  Level level() const { return min_; }

  void debug(std::string_view msg, std::initializer_list<Field> fields = {}, Loc loc = Loc::current()) const {
    log(Level::Debug, msg, fields, loc);
  }
  void info(std::string_view msg, std::initializer_list<Field> fields = {}, Loc loc = Loc::current()) const {
    log(Level::Info, msg, fields, loc);
  }
  void warn(std::string_view msg, std::initializer_list<Field> fields = {}, Loc loc = Loc::current()) const {
    log(Level::Warn, msg, fields, loc);
  }
  void error(std::string_view msg, std::initializer_list<Field> fields = {}, Loc loc = Loc::current()) const {
    log(Level::Error, msg, fields, loc);
  }
  void log(Level l, std::string_view msg, std::initializer_list<Field> fields, Loc loc) const;

  // The line an entry becomes, with its line feed (exposed for tests and
  // benchmarks).
  std::string encode(Level l, std::string_view msg, std::initializer_list<Field> fields, const Loc& loc) const;

 private:
  std::shared_ptr<Sink> sink_;
  Level min_ = Level::Info;
  const base::Clock* clock_ = &base::systemClock();
};

// "dir/file.cpp:42" from a full source path.
std::string callerText(const std::source_location& loc);

struct InitResult {
  Logger logger;
  // Flushes and closes the log file; safe to call more than once.
  std::function<void()> close;
};

// The default log file: "telvix.log" in "logs" in "Telvix" in the user's
// application-data folder ("." when that is unknown).
std::string DefaultLogPath();

// Creates the program's logger from the configuration and announces it with
// "logger initialized". Fails with "create log dir: ..." when the folder
// cannot be created.
base::Result<InitResult> InitLogger(const config::Config& cfg);

}  // namespace logging
