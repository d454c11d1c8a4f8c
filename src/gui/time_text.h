#pragma once

#include <ctime>
#include <string>

#include "base/time.h"

namespace gui {

// "Mon, 02 Jan 2006 15:04:05 MST" in the machine's local zone.
std::string longLocalTime(const base::Time& t);
// "2006-01-02 15:04:05" in the machine's local zone.
std::string shortLocalTime(const base::Time& t);

// The zone of `local` as its offset from UTC ("UTC+01:00", "UTC-05:30",
// "UTC"), from the calendar fields of one instant in local time and in UTC
// (tm_year, tm_yday, tm_hour and tm_min are read).
std::string utcOffsetText(const std::tm& local, const std::tm& utc);

}  // namespace gui
