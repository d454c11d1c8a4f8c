#include <pulse/error.h>
#include <pulse/simple.h>

#include "alert/player_linux.h"

namespace alert::detail {
namespace {

std::string pulseError(int code) {
  return pa_strerror(code);
}

class PulseStream final : public Stream {
 public:
  explicit PulseStream(pa_simple* s) : s_(s) {}
  ~PulseStream() override { pa_simple_free(s_); }

  base::Result<void> write(std::span<const std::int16_t> samples) override {
    int err = 0;
    if (pa_simple_write(s_, samples.data(), samples.size_bytes(), &err) < 0) {
      return base::fail("write to sound server: " + pulseError(err));
    }
    return base::ok();
  }
  void drain() override {
    int err = 0;
    (void)pa_simple_drain(s_, &err);
  }
  void flush() override {
    int err = 0;
    (void)pa_simple_flush(s_, &err);
  }

 private:
  pa_simple* s_;
};

class PulseOutput final : public Output {
 public:
  base::Result<std::unique_ptr<Stream>> open(Format f, std::string_view name) override {
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_S16NE;
    spec.rate = static_cast<std::uint32_t>(f.rate);
    spec.channels = static_cast<std::uint8_t>(f.channels);
    // A short buffer, so that a stop is heard within a tenth of a second.
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(100'000, &spec));
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    const std::string stream(name);
    int err = 0;
    pa_simple* s =
        pa_simple_new(nullptr, "Telvix", PA_STREAM_PLAYBACK, nullptr, stream.c_str(), &spec, nullptr, &attr, &err);
    if (s == nullptr) return base::fail("connect to sound server: " + pulseError(err));
    return std::unique_ptr<Stream>(std::make_unique<PulseStream>(s));
  }
};

}  // namespace

std::shared_ptr<Output> pulseOutput() {
  return std::make_shared<PulseOutput>();
}

}  // namespace alert::detail
