#include "alert/tones.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "alert/alert.h"

namespace alert::detail {

std::vector<std::int16_t> synthesize(std::span<const Tone> tones, double amplitude) {
  std::vector<std::int16_t> out;
  double phase = 0;
  for (const Tone& t : tones) {
    const auto n = static_cast<std::size_t>(static_cast<long long>(t.ms) * kToneRate / 1000);
    for (std::size_t i = 0; i < n; ++i) {
      double v = 0;
      if (t.hz > 0) {
        v = std::sin(phase);
        phase += 2 * std::numbers::pi * t.hz / kToneRate;
        if (phase > 2 * std::numbers::pi) phase -= 2 * std::numbers::pi;
      }
      out.push_back(static_cast<std::int16_t>(std::lround(v * amplitude * 32767)));
    }
  }
  const std::size_t fade = std::min<std::size_t>(out.size() / 2, kToneRate * 5 / 1000);
  for (std::size_t i = 0; i < fade; ++i) {
    const double g = static_cast<double>(i) / static_cast<double>(fade);
    out[i] = static_cast<std::int16_t>(std::lround(out[i] * g));
    out[out.size() - 1 - i] = static_cast<std::int16_t>(std::lround(out[out.size() - 1 - i] * g));
  }
  return out;
}

namespace {

void put16(std::vector<std::uint8_t>& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v & 0xff));
  b.push_back(static_cast<std::uint8_t>((v >> 8) & 0xff));
}

void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  put16(b, v & 0xffff);
  put16(b, v >> 16);
}

void tag(std::vector<std::uint8_t>& b, const char (&t)[5]) {
  b.insert(b.end(), t, t + 4);
}

}  // namespace

std::vector<std::uint8_t> wavFile(std::span<const std::int16_t> samples, int rate) {
  const auto dataBytes = static_cast<std::uint32_t>(samples.size() * 2);
  std::vector<std::uint8_t> b;
  b.reserve(44 + dataBytes);
  tag(b, "RIFF");
  put32(b, 36 + dataBytes);
  tag(b, "WAVE");
  tag(b, "fmt ");
  put32(b, 16);
  put16(b, 1);  // PCM
  put16(b, 1);  // mono
  put32(b, static_cast<std::uint32_t>(rate));
  put32(b, static_cast<std::uint32_t>(rate) * 2);  // bytes per second
  put16(b, 2);                                     // bytes per frame
  put16(b, 16);                                    // bits per sample
  tag(b, "data");
  put32(b, dataBytes);
  for (std::int16_t s : samples) put16(b, static_cast<std::uint16_t>(s));
  return b;
}

const std::vector<std::int16_t>& successBeep() {
  static const std::vector<std::int16_t> pcm = [] {
    const Tone tones[] = {{660, 110}, {990, 170}};
    return synthesize(tones, 0.45);
  }();
  return pcm;
}

const std::vector<std::int16_t>& disconnectBeep() {
  static const std::vector<std::int16_t> pcm = [] {
    const Tone tones[] = {{440, 150}, {0, 60}, {330, 250}};
    return synthesize(tones, 0.5);
  }();
  return pcm;
}

}  // namespace alert::detail

namespace alert {

// Two pitches alternating without a pause, as a siren: it stays audible
// through the whole loop, which a dialog that is easily overlooked needs.
std::span<const std::uint8_t> DefaultAlarmWav() {
  static const std::vector<std::uint8_t> wav = [] {
    using detail::Tone;
    const Tone tones[] = {{880, 250}, {660, 250}, {880, 250}, {660, 250}};
    return detail::wavFile(detail::synthesize(tones, 0.6), detail::kToneRate);
  }();
  return wav;
}

}  // namespace alert
