#pragma once

#include <string>

#include "base/time.h"

namespace gui {

// "Mon, 02 Jan 2006 15:04:05 MST" in the machine's local zone.
std::string longLocalTime(const base::Time& t);
// "2006-01-02 15:04:05" in the machine's local zone.
std::string shortLocalTime(const base::Time& t);

}  // namespace gui
