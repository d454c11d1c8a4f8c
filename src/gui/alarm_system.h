#pragma once

#include <memory>

#include "gui/alarm.h"
#include "logging/logger.h"

namespace gui {

// The program's alert sounds.
std::unique_ptr<Alarm> NewSystemAlarm(logging::Logger log);

}  // namespace gui
