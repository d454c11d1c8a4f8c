#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace base {

// An instant with the zone offset it is shown in. Unlike system_clock it
// reaches year 1, which stored files use as "never" (0001-01-01T00:00:00Z).
struct Time {
  std::int64_t unixSec = kZeroUnixSec;  // seconds since 1970-01-01 UTC
  std::int32_t nsec = 0;                // 0..999,999,999
  std::int32_t offsetSec = 0;           // zone offset east of UTC

  static constexpr std::int64_t kZeroUnixSec = -62135596800;  // 0001-01-01T00:00:00Z

  static Time fromWall(WallTime t, std::int32_t offsetSec = 0);
  // `t` shown in the machine's local zone.
  static Time localFromWall(WallTime t);
  WallTime wall() const;

  bool isZero() const { return unixSec == kZeroUnixSec && nsec == 0; }
  Time utc() const { return Time{unixSec, nsec, 0}; }
  // Same instant (the offset is only how it is shown).
  bool sameInstant(const Time& o) const { return unixSec == o.unixSec && nsec == o.nsec; }
  bool before(const Time& o) const { return unixSec < o.unixSec || (unixSec == o.unixSec && nsec < o.nsec); }
  bool operator==(const Time&) const = default;
};

// The local zone's offset from UTC, in seconds, at instant `t`.
std::int32_t localOffset(WallTime t);

// RFC 3339 with whole seconds and the time's own offset, "Z" for UTC
// ("2024-03-05T14:04:05+01:00", "2024-03-05T13:04:05Z").
std::string formatRFC3339(const Time& t);
// RFC 3339 with fractional seconds only as needed, trailing zeros removed.
std::string formatRFC3339Nano(const Time& t);
// Reads RFC 3339 with optional fraction (up to nanoseconds) and "Z" or
// a numeric offset; the offset is kept.
Result<Time> parseRFC3339(std::string_view s);

// Compact duration text: "0s", "300ms", "1.5ms", "5s", "1m0s", "1m12.5s",
// "2h3m4s"; negative values get a leading "-".
std::string formatDuration(Duration d);

inline double seconds(Duration d) {
  return static_cast<double>(d.count()) / 1e9;
}

}  // namespace base
