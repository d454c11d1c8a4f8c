#include <pulse/error.h>
#include <pulse/simple.h>

#include "alert/player_linux.h"
#include "base/shared_library.h"

namespace alert::detail {
namespace {

// The sound server's client library is loaded when the first sound plays, not
// at every start of the program.
struct Pulse {
  decltype(&::pa_simple_new) simpleNew = nullptr;
  decltype(&::pa_simple_free) simpleFree = nullptr;
  decltype(&::pa_simple_write) simpleWrite = nullptr;
  decltype(&::pa_simple_drain) simpleDrain = nullptr;
  decltype(&::pa_simple_flush) simpleFlush = nullptr;
  decltype(&::pa_strerror) strerror = nullptr;
  decltype(&::pa_usec_to_bytes) usecToBytes = nullptr;
};

// pa_simple_* live in libpulse-simple; pa_strerror and pa_usec_to_bytes are
// libpulse's, found through libpulse-simple, which depends on it.
const base::Result<Pulse>& pulse() {
  return base::loadOnce<Pulse>("libpulse-simple.so.0", [](base::SharedLibrary& lib, Pulse& p) {
    lib.bind(p.simpleNew, "pa_simple_new");
    lib.bind(p.simpleFree, "pa_simple_free");
    lib.bind(p.simpleWrite, "pa_simple_write");
    lib.bind(p.simpleDrain, "pa_simple_drain");
    lib.bind(p.simpleFlush, "pa_simple_flush");
    lib.bind(p.strerror, "pa_strerror");
    lib.bind(p.usecToBytes, "pa_usec_to_bytes");
  });
}

class PulseStream final : public Stream {
 public:
  PulseStream(const Pulse& api, pa_simple* s) : api_(api), s_(s) {}
  ~PulseStream() override { api_.simpleFree(s_); }

  base::Result<void> write(std::span<const std::int16_t> samples) override {
    int err = 0;
    if (api_.simpleWrite(s_, samples.data(), samples.size_bytes(), &err) < 0) {
      return base::fail("write to sound server: " + std::string(api_.strerror(err)));
    }
    return base::ok();
  }
  void drain() override {
    int err = 0;
    (void)api_.simpleDrain(s_, &err);
  }
  void flush() override {
    int err = 0;
    (void)api_.simpleFlush(s_, &err);
  }

 private:
  const Pulse& api_;
  pa_simple* s_;
};

class PulseOutput final : public Output {
 public:
  base::Result<std::unique_ptr<Stream>> open(Format f, std::string_view name) override {
    const base::Result<Pulse>& api = pulse();
    if (!api) return base::fail(api.error());
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_S16NE;
    spec.rate = static_cast<std::uint32_t>(f.rate);
    spec.channels = static_cast<std::uint8_t>(f.channels);
    // A short buffer, so that a stop is heard within a tenth of a second.
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(api->usecToBytes(100'000, &spec));
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    const std::string stream(name);
    int err = 0;
    pa_simple* s =
        api->simpleNew(nullptr, "Telvix", PA_STREAM_PLAYBACK, nullptr, stream.c_str(), &spec, nullptr, &attr, &err);
    if (s == nullptr) return base::fail("connect to sound server: " + std::string(api->strerror(err)));
    return std::unique_ptr<Stream>(std::make_unique<PulseStream>(*api, s));
  }
};

}  // namespace

std::shared_ptr<Output> pulseOutput() {
  return std::make_shared<PulseOutput>();
}

}  // namespace alert::detail
