#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace alert::detail {

// Sounds of the program's own making, so every machine has them: sine
// tones one after the other, in 16-bit mono PCM.
struct Tone {
  double hz;  // 0 is a pause
  int ms;
};

constexpr int kToneRate = 22050;

// The tones at kToneRate with a continuous phase, so the change of pitch
// does not click; a short fade at both ends keeps a looped sound from
// clicking where it starts again.
std::vector<std::int16_t> synthesize(std::span<const Tone> tones, double amplitude);

// A RIFF/WAVE file holding 16-bit mono PCM at `rate`.
std::vector<std::uint8_t> wavFile(std::span<const std::int16_t> samples, int rate);

// The beeps: rising for success, falling for a disconnect.
const std::vector<std::int16_t>& successBeep();
const std::vector<std::int16_t>& disconnectBeep();

}  // namespace alert::detail
