#include "gui/time_text.h"

#include <cstdio>
#include <ctime>

namespace gui {
namespace {

// Day and month names are always English, whatever the user's locale: the
// layouts are fixed texts, not localised dates.
std::string format(const base::Time& t, bool longForm) {
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t secs = static_cast<std::time_t>(t.unixSec);
  std::tm tm{};
#if defined(_WIN32)
  localtime_s(&tm, &secs);
#else
  localtime_r(&secs, &tm);
#endif
#if defined(_WIN32)
  // Windows names zones in the ANSI code page and in the system's
  // language ("W. Europe Standard Time" or a translation of it), which is
  // not UTF-8 text; the offset says the same in any language.
  std::tm utc{};
  gmtime_s(&utc, &secs);
  const std::string offset = utcOffsetText(tm, utc);
  const char* zone = offset.c_str();
#else
  char zone[64] = "";
  std::strftime(zone, sizeof zone, "%Z", &tm);
#endif
  char buf[128];
  if (longForm) {
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d %s", days[tm.tm_wday % 7], tm.tm_mday,
                  months[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, zone);
  } else {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
  }
  return buf;
}

}  // namespace

std::string utcOffsetText(const std::tm& local, const std::tm& utc) {
  // Local time is at most a day away from UTC: a different year means the
  // neighbouring day across the year's end.
  int days = local.tm_yday - utc.tm_yday;
  if (local.tm_year != utc.tm_year) days = local.tm_year > utc.tm_year ? 1 : -1;
  const int minutes = days * 24 * 60 + (local.tm_hour - utc.tm_hour) * 60 + (local.tm_min - utc.tm_min);
  if (minutes == 0) return "UTC";
  const int a = minutes < 0 ? -minutes : minutes;
  char buf[16];
  std::snprintf(buf, sizeof buf, "UTC%c%02d:%02d", minutes < 0 ? '-' : '+', a / 60, a % 60);
  return buf;
}

std::string longLocalTime(const base::Time& t) {
  return format(t, true);
}
std::string shortLocalTime(const base::Time& t) {
  return format(t, false);
}

}  // namespace gui
