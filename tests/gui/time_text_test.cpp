#include "gui/time_text.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

std::tm at(int year, int yday, int hour, int min) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_yday = yday;
  t.tm_hour = hour;
  t.tm_min = min;
  return t;
}

// The zone as an offset from UTC, worked out from the same instant's local
// and UTC calendar fields, across midnight and the year's end both ways.
TEST(TimeText, UtcOffsetText) {
  struct Case {
    const char* name;
    std::tm local, utc;
    std::string want;
  } cases[] = {
      {"UTC itself", at(2026, 100, 12, 0), at(2026, 100, 12, 0), "UTC"},
      {"east, same day", at(2026, 100, 13, 0), at(2026, 100, 12, 0), "UTC+01:00"},
      {"west, half hour", at(2026, 100, 6, 30), at(2026, 100, 12, 0), "UTC-05:30"},
      {"east, past midnight", at(2026, 101, 2, 45), at(2026, 100, 21, 0), "UTC+05:45"},
      {"west, before midnight", at(2026, 99, 20, 0), at(2026, 100, 6, 0), "UTC-10:00"},
      {"east, into the new year", at(2027, 0, 1, 0), at(2026, 364, 11, 0), "UTC+14:00"},
      {"west, still the old year", at(2026, 364, 13, 0), at(2027, 0, 1, 0), "UTC-12:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gui::utcOffsetText(c.local, c.utc), c.want);
  }
}

// Whatever the zone's name, the long form is UTF-8 text ending in a zone:
// an abbreviation of letters, digits and signs, or the offset.
TEST(TimeText, LongFormEndsInAPrintableZone) {
  const std::string text = gui::longLocalTime(base::Time{.unixSec = 1800000000});
  ASSERT_GT(text.size(), 26u);
  const std::string zone = text.substr(26);
  EXPECT_FALSE(zone.empty()) << text;
  for (const char ch : zone) {
    EXPECT_TRUE((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '+' ||
                ch == '-' || ch == ':')
        << text;
  }
}

}  // namespace
