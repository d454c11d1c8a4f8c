#pragma once

#include <string>

#include "base/context.h"

namespace gui {

// The alert sounds as the status handler uses them: the looping alarm with
// its minimum duration, and the two beeps.
class Alarm {
 public:
  virtual ~Alarm() = default;
  // Records the start of an alarm (the minimum duration counts from here).
  virtual void Started() = 0;
  // Starts the looping alarm; returns at once. An empty path plays the
  // system's alarm sound.
  virtual void Loop(const std::string& path) = 0;
  // Stops the alarm now, or once `minimum` has passed since Started();
  // returns the time it keeps playing (0 when stopped now).
  virtual base::Duration Stop(base::Duration minimum) = 0;
  // Stops whatever plays, at once.
  virtual void StopNow() = 0;
  virtual void BeepSuccess() = 0;
  virtual void BeepDisconnect() = 0;
};

}  // namespace gui
