#pragma once

// The program's sounds: the looping alarm while a disconnect alert is up,
// the success and disconnect beeps, and the minimum time an alarm plays
// once started. No GUI toolkit here: the console program may link it.
//
// Windows plays through PlaySoundW and MessageBeep, which keep one sound per
// process on the system's own thread. Linux keeps the same model on a
// sound server (PulseAudio or PipeWire's PulseAudio service): one looping
// alarm at a time on a playback thread of this module, beeps beside it.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "base/clock.h"
#include "logging/logger.h"

namespace alert {

// Starts the looping alarm and returns at once; a new alarm replaces the
// one playing. A blank `path` plays the system's alarm sound (Windows: the
// "SystemExclamation" alias; Linux: the built-in alarm below). A path that
// holds a NUL character plays one disconnect beep instead. A file that
// cannot be played also falls back to the disconnect beep; why is logged
// to `log` as a warning.
void Loop(std::string_view path, const logging::Logger& log);

// Stops the alarm at once. Safe to call when nothing plays.
void Stop();

// One short sound each; both return at once and never fail.
void BeepSuccess();
void BeepDisconnect();

// The built-in alarm: a RIFF/WAVE file (16-bit mono PCM) for where the
// program needs a default sound file of its own.
std::span<const std::uint8_t> DefaultAlarmWav();

// Keeps an alarm playing for a minimum time after it started, even when the
// user acknowledges the alert or the connection returns earlier.
//
// Started() and Stop() may be called from any thread. A stop that has to
// wait is scheduled on `clock`'s timer and calls `stopFn` from there, unless
// an alarm started again in between: that alarm keeps playing until its own
// Stop. Elapsed time is measured on the clock's steady side, so a change of
// the system time neither cuts an alarm short nor stretches it. Destroying
// the MinDuration drops its pending stops.
class MinDuration {
 public:
  explicit MinDuration(std::function<void()> stopFn = alert::Stop, const base::Clock& clock = base::systemClock());
  ~MinDuration();
  MinDuration(const MinDuration&) = delete;
  MinDuration& operator=(const MinDuration&) = delete;

  // Records that the alarm started now.
  void Started();

  // Stops the alarm now when it has played for `minimum` (or never
  // started) and returns 0; otherwise schedules the stop for when it has,
  // and returns the time left until then.
  base::Duration Stop(base::Duration minimum);

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// How the alarm is ended after an alert: `minSeconds` is held within
// 0..3600, and when the alarm keeps playing, info "alert sound kept playing
// until minimum duration" is logged with "remaining" in whole seconds
// ("6s"). Returns the remaining time.
base::Duration StopAlarm(MinDuration& alarm, std::int64_t minSeconds, const logging::Logger& log);

}  // namespace alert
