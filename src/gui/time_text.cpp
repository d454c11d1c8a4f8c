#include "gui/time_text.h"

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
  char zone[64] = "";
  std::strftime(zone, sizeof zone, "%Z", &tm);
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

std::string longLocalTime(const base::Time& t) {
  return format(t, true);
}
std::string shortLocalTime(const base::Time& t) {
  return format(t, false);
}

}  // namespace gui
