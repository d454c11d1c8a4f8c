#pragma once

// Linux playback: sounds go to the sound server through an Output, one
// looping alarm at a time plus beeps beside it, each on a thread of the
// Player so that nothing the user interface calls ever waits for audio.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "logging/logger.h"

namespace alert::detail {

struct Format {
  int rate = 0;
  int channels = 0;
  bool operator==(const Format&) const = default;
};

// Interleaved 16-bit samples from a file or from memory.
class Source {
 public:
  virtual ~Source() = default;
  virtual Format format() const = 0;
  // Fills the front of `out` with whole frames; 0 at the end.
  virtual base::Result<std::size_t> read(std::span<std::int16_t> out) = 0;
  // Back to the first frame, for the next round of a loop.
  virtual base::Result<void> rewind() = 0;
};

// A WAV file (PCM or float, any sample width the decoder knows). Fails,
// saying why, for a file that is missing, unreadable, not a regular file,
// not a WAV file, or without any audio.
base::Result<std::unique_ptr<Source>> openWavFile(const std::string& path);
// The same for a WAV file held in memory, which must outlive the source.
base::Result<std::unique_ptr<Source>> openWavMemory(std::span<const std::uint8_t> bytes);
// Samples held in memory (mono), which must outlive the source.
std::unique_ptr<Source> pcmSource(std::span<const std::int16_t> mono, int rate);

// One playback stream on the sound server.
class Stream {
 public:
  virtual ~Stream() = default;
  // Blocks while the server's buffer is full, so a player writing in small
  // pieces runs at the pace of the sound.
  virtual base::Result<void> write(std::span<const std::int16_t> samples) = 0;
  // Waits until everything written has been played.
  virtual void drain() = 0;
  // Drops what is buffered and not yet played.
  virtual void flush() = 0;
};

class Output {
 public:
  virtual ~Output() = default;
  virtual base::Result<std::unique_ptr<Stream>> open(Format f, std::string_view name) = 0;
};

// The sound server through libpulse (PulseAudio, or PipeWire's PulseAudio
// service).
std::shared_ptr<Output> pulseOutput();

enum class Beep { Success, Disconnect };

class Player {
 public:
  explicit Player(std::shared_ptr<Output> out);
  ~Player();
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  // What alert::Loop does: replaces the alarm with `path` (blank: the
  // built-in alarm), or plays the disconnect beep when it cannot.
  void loop(std::string_view path, const logging::Logger& log);
  void stop();
  void beep(Beep b);

 private:
  struct Job {
    std::unique_ptr<Source> source;
    logging::Logger log;
  };
  void loopWorker();
  void beepWorker();
  // Plays `src` to its end (once) or round and round until `keepGoing`
  // turns false; logs failures to `log`.
  void play(Source& src, bool repeat, const logging::Logger& log, std::string_view name,
            const std::function<bool()>& keepGoing);

  std::shared_ptr<Output> out_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;
  // The alarm slot: a new job or a stop bumps the generation, which the
  // playing job checks between pieces.
  std::uint64_t gen_ = 0;
  std::unique_ptr<Job> next_;
  std::deque<Beep> beeps_;
  std::thread loopThread_;
  std::thread beepThread_;
};

// The one player of the process, on the sound server.
Player& processPlayer();

}  // namespace alert::detail
