/*
 * Converts between second counts, calendar fields and text in integer arithmetic, asking the
 * system only for the local zone. The calendar helpers are inverses and count in 400-year eras
 * whose years start on 1 March, so the leap day falls last. Formatting adds the offset to the UTC
 * seconds before splitting them into days and time of day; parsing subtracts it. These splits go
 * through floorDiv, so instants before 1970 still get a time of day and nanoseconds that are not
 * negative.
 */
#include "base/time.h"

#include <ctime>

namespace base {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian civil date (H. Hinnant).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year: 1 March gives (153 * 0 + 2) / 5 + 1 - 1 = 0, and 29 February
  // gives (153 * 11 + 2) / 5 + 29 - 1 = 365.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era has 146097 days, and 719468 is the distance from 0000-03-01 to 1970-01-01, which
  // therefore comes out as 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t y;
  unsigned m, d;
};

Civil civilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out the leap days before the division: for an era's last day, 146096,
  // they give 145999 / 365 = 399, where plain division would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  // C++ division rounds toward zero, so a negative inexact quotient needs one less: -1 / 86400
  // becomes -1, which leaves second 86399 of the day before.
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

void put(std::string& out, std::int64_t v, int width) {
  std::string digits = std::to_string(v < 0 ? -v : v);
  if (v < 0) out += '-';
  for (int i = static_cast<int>(digits.size()); i < width; ++i) out += '0';
  out += digits;
}

std::string format(const Time& t, bool nano) {
  const std::int64_t local = t.unixSec + t.offsetSec;
  const std::int64_t days = floorDiv(local, 86400);
  const std::int64_t secOfDay = local - days * 86400;
  const Civil c = civilFromDays(days);
  std::string out;
  put(out, c.y, 4);
  out += '-';
  put(out, c.m, 2);
  out += '-';
  put(out, c.d, 2);
  out += 'T';
  put(out, secOfDay / 3600, 2);
  out += ':';
  put(out, secOfDay / 60 % 60, 2);
  out += ':';
  put(out, secOfDay % 60, 2);
  if (nano && t.nsec != 0) {
    std::string frac;
    // Padding to nine digits keeps the place value, so 5000000 ns is written as .005.
    put(frac, t.nsec, 9);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (t.offsetSec == 0) {
    out += 'Z';
  } else {
    const std::int32_t off = t.offsetSec < 0 ? -t.offsetSec : t.offsetSec;
    out += t.offsetSec < 0 ? '-' : '+';
    put(out, off / 3600, 2);
    out += ':';
    put(out, off / 60 % 60, 2);
  }
  return out;
}

// Checks the bounds itself, so the parser may ask past the end; `value` is meaningful only after a
// true return.
bool digitsAt(std::string_view s, std::size_t pos, std::size_t n, int& value) {
  if (pos + n > s.size()) return false;
  value = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

Time Time::fromWall(WallTime t, std::int32_t offsetSec) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  Time out;
  // Rounding down keeps nsec in range: one nanosecond before 1970 becomes second -1 with nsec
  // 999,999,999.
  out.unixSec = floorDiv(ns, 1000000000);
  out.nsec = static_cast<std::int32_t>(ns - out.unixSec * 1000000000);
  out.offsetSec = offsetSec;
  return out;
}

Time Time::localFromWall(WallTime t) {
  return fromWall(t, localOffset(t));
}

WallTime Time::wall() const {
  // Clamp to what a nanosecond system_clock can hold (about 1678..2262).
  constexpr std::int64_t lim = 9223372035LL;
  // The limit is one below the largest whole second that fits, which leaves room to add nsec.
  // Times outside it, the zero time included, do not survive a round trip.
  const std::int64_t s = unixSec < -lim ? -lim : unixSec > lim ? lim : unixSec;
  return WallTime(
      std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(s) + std::chrono::nanoseconds(nsec)));
}

std::int32_t localOffset(WallTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  std::tm utc{};
#if defined(_WIN32)
  if (localtime_s(&local, &secs) != 0 || gmtime_s(&utc, &secs) != 0) return 0;
#else
  if (localtime_r(&secs, &local) == nullptr || gmtime_r(&secs, &utc) == nullptr) return 0;
#endif
  // Both sets of fields are counted on the same scale, so a date change between them works out:
  // 00:30 local against 23:30 UTC the day before gives 3600.
  const std::int64_t l = daysFromCivil(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                                       static_cast<unsigned>(local.tm_mday)) *
                             86400 +
                         local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
  const std::int64_t u =
      daysFromCivil(utc.tm_year + 1900, static_cast<unsigned>(utc.tm_mon + 1), static_cast<unsigned>(utc.tm_mday)) *
          86400 +
      utc.tm_hour * 3600 + utc.tm_min * 60 + utc.tm_sec;
  return static_cast<std::int32_t>(l - u);
}

std::string formatRFC3339(const Time& t) {
  return format(t, false);
}
std::string formatRFC3339Nano(const Time& t) {
  return format(t, true);
}

Result<Time> parseRFC3339(std::string_view s) {
  auto bad = [&] { return fail("parsing time " + std::string(s) + ": not RFC 3339"); };
  int y, mo, d, h, mi, se;
  // The length test must precede the single-character tests, which index unchecked; 20 is 19
  // characters of date and time plus at least a zone letter.
  if (!digitsAt(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digitsAt(s, 5, 2, mo) || s[7] != '-' ||
      !digitsAt(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digitsAt(s, 11, 2, h) || s[13] != ':' ||
      !digitsAt(s, 14, 2, mi) || s[16] != ':' || !digitsAt(s, 17, 2, se)) {
    return bad();
  }
  static const int mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo < 1 || mo > 12 || d < 1 || d > mdays[mo - 1] || (mo == 2 && d == 29 && !leap) || h > 23 || mi > 59 ||
      se > 59) {
    return bad();
  }
  std::size_t pos = 19;
  std::int32_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are counted but not added, so nsec cannot overflow before the length
      // is refused below.
      if (n < 9) nsec = nsec * 10 + (s[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0 || n > 9) return bad();
    for (std::size_t i = n; i < 9; ++i) nsec *= 10;
  }
  std::int32_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digitsAt(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digitsAt(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  Time t;
  // The fields are local time, so the offset comes off to reach UTC: 14:04:05+01:00 is stored as
  // 13:04:05 UTC with offset 3600.
  t.unixSec =
      daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + se - offset;
  t.nsec = nsec;
  t.offsetSec = offset;
  return t;
}

namespace {

// The last `prec` decimal digits of v as a fraction: "." and the digits with
// trailing zeros removed, empty when they are all zero. `rest` receives the
// whole part (v / 10^prec). The text is built from the last digit forward.
std::string fracText(std::uint64_t v, int prec, std::uint64_t& rest) {
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const std::uint64_t digit = v % 10;
    // Digits arrive from the right and are dropped until the first nonzero one: 1500 with prec 3
    // gives .5 and rest 1.
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) frac.insert(frac.begin(), '.');
  rest = v;
  return frac;
}

}  // namespace

std::string formatDuration(Duration d) {
  const std::int64_t n = d.count();
  const bool neg = n < 0;
  // Unsigned negation also handles the smallest 64-bit value, whose positive counterpart does not
  // fit a signed one.
  std::uint64_t u = neg ? static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    if (u == 0) return "0s";
    std::uint64_t rest;
    std::string frac;
    const char* unit;
    if (u < 1000) {
      rest = u;
      unit = "ns";
    } else if (u < 1000000) {
      frac = fracText(u, 3, rest);
      unit = "\u00b5s";
    } else {
      frac = fracText(u, 6, rest);
      unit = "ms";
    }
    out = std::to_string(rest) + frac + unit;
  } else {
    std::uint64_t rest;
    std::string frac = fracText(u, 9, rest);
    // Built from the right: 72.5 s gives 12.5s, then 1m12.5s. Minutes stay once there are hours,
    // so 3600 s is 1h0m0s.
    out = std::to_string(rest % 60) + frac + "s";
    rest /= 60;
    if (rest > 0) {
      out = std::to_string(rest % 60) + "m" + out;
      rest /= 60;
      if (rest > 0) out = std::to_string(rest) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace base
