// WAV decoding through libsndfile: every WAV variant a user may pick (PCM
// of any width, float, ADPCM, WAVE_FORMAT_EXTENSIBLE) arrives as 16-bit
// samples, and files of any other kind are refused as the Windows player
// refuses them.
#include <sndfile.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "alert/player_linux.h"
#include "base/shared_library.h"

namespace alert::detail {
namespace {

// libsndfile (with its FLAC, Vorbis, Opus and MP3 codecs) is loaded when the
// first sound is opened, not at every start of the program.
struct SndFile {
  decltype(&::sf_open) open = nullptr;
  decltype(&::sf_open_virtual) openVirtual = nullptr;
  decltype(&::sf_close) close = nullptr;
  decltype(&::sf_readf_short) readfShort = nullptr;
  decltype(&::sf_seek) seek = nullptr;
  decltype(&::sf_error) error = nullptr;
  decltype(&::sf_strerror) strerror = nullptr;
};

const base::Result<SndFile>& sndfile() {
  return base::loadOnce<SndFile>("libsndfile.so.1", [](base::SharedLibrary& lib, SndFile& f) {
    lib.bind(f.open, "sf_open");
    lib.bind(f.openVirtual, "sf_open_virtual");
    lib.bind(f.close, "sf_close");
    lib.bind(f.readfShort, "sf_readf_short");
    lib.bind(f.seek, "sf_seek");
    lib.bind(f.error, "sf_error");
    lib.bind(f.strerror, "sf_strerror");
  });
}

// The sound server's own limits on a playback stream.
constexpr int kMaxChannels = 32;
constexpr int kMaxRate = 384000;

class SndFileSource final : public Source {
 public:
  SndFileSource(const SndFile& api, SNDFILE* f, const SF_INFO& info) : api_(api), f_(f), info_(info) {}
  ~SndFileSource() override { api_.close(f_); }

  Format format() const override { return {info_.samplerate, info_.channels}; }

  base::Result<std::size_t> read(std::span<std::int16_t> out) override {
    const sf_count_t frames = static_cast<sf_count_t>(out.size()) / info_.channels;
    const sf_count_t got = api_.readfShort(f_, out.data(), frames);
    if (got < 0 || (got == 0 && api_.error(f_) != SF_ERR_NO_ERROR)) {
      return base::fail(std::string("read sound file: ") + api_.strerror(f_));
    }
    return static_cast<std::size_t>(got * info_.channels);
  }

  base::Result<void> rewind() override {
    if (api_.seek(f_, 0, SEEK_SET) < 0) return base::fail(std::string("rewind sound file: ") + api_.strerror(f_));
    return base::ok();
  }

 private:
  const SndFile& api_;
  SNDFILE* f_;
  SF_INFO info_;
};

base::Result<std::unique_ptr<Source>> checked(const SndFile& api, SNDFILE* f, const SF_INFO& info) {
  if (f == nullptr) return base::fail(api.strerror(nullptr));
  auto src = std::make_unique<SndFileSource>(api, f, info);  // closes f on every path
  const int major = info.format & SF_FORMAT_TYPEMASK;
  if (major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX && major != SF_FORMAT_RF64) {
    return base::fail("not a WAV file");
  }
  if (info.channels < 1 || info.channels > kMaxChannels) {
    return base::fail("unsupported channel count " + std::to_string(info.channels));
  }
  if (info.samplerate < 1 || info.samplerate > kMaxRate) {
    return base::fail("unsupported sample rate " + std::to_string(info.samplerate));
  }
  // A loop of nothing would spin without end.
  if (info.frames <= 0) return base::fail("no audio in file");
  return std::unique_ptr<Source>(std::move(src));
}

struct Memory {
  std::span<const std::uint8_t> bytes;
  sf_count_t pos = 0;
};

sf_count_t memLength(void* user) {
  return static_cast<sf_count_t>(static_cast<Memory*>(user)->bytes.size());
}

sf_count_t memSeek(sf_count_t offset, int whence, void* user) {
  auto* m = static_cast<Memory*>(user);
  const auto size = static_cast<sf_count_t>(m->bytes.size());
  sf_count_t base = 0;
  if (whence == SEEK_CUR) base = m->pos;
  if (whence == SEEK_END) base = size;
  const sf_count_t to = base + offset;
  if (to < 0 || to > size) return -1;
  m->pos = to;
  return m->pos;
}

sf_count_t memRead(void* ptr, sf_count_t count, void* user) {
  auto* m = static_cast<Memory*>(user);
  const sf_count_t n = std::clamp<sf_count_t>(static_cast<sf_count_t>(m->bytes.size()) - m->pos, 0, count);
  std::memcpy(ptr, m->bytes.data() + m->pos, static_cast<std::size_t>(n));
  m->pos += n;
  return n;
}

sf_count_t memWrite(const void*, sf_count_t, void*) {
  return 0;
}

sf_count_t memTell(void* user) {
  return static_cast<Memory*>(user)->pos;
}

// Owns the read position of a memory file beside the decoder using it.
class MemorySource final : public Source {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) : mem_(std::make_unique<Memory>(Memory{bytes})) {}
  base::Result<void> open() {
    static SF_VIRTUAL_IO io{memLength, memSeek, memRead, memWrite, memTell};
    const base::Result<SndFile>& api = sndfile();
    if (!api) return base::fail(api.error());
    SF_INFO info{};
    auto src = checked(*api, api->openVirtual(&io, SFM_READ, &info, mem_.get()), info);
    if (!src) return base::fail(src.error());
    inner_ = std::move(*src);
    return base::ok();
  }
  Format format() const override { return inner_->format(); }
  base::Result<std::size_t> read(std::span<std::int16_t> out) override { return inner_->read(out); }
  base::Result<void> rewind() override { return inner_->rewind(); }

 private:
  std::unique_ptr<Memory> mem_;
  std::unique_ptr<Source> inner_;  // declared last: closed before mem_ goes
};

class PcmSource final : public Source {
 public:
  PcmSource(std::span<const std::int16_t> mono, int rate) : pcm_(mono), rate_(rate) {}
  Format format() const override { return {rate_, 1}; }
  base::Result<std::size_t> read(std::span<std::int16_t> out) override {
    const std::size_t n = std::min(out.size(), pcm_.size() - pos_);
    std::copy_n(pcm_.begin() + static_cast<std::ptrdiff_t>(pos_), n, out.begin());
    pos_ += n;
    return n;
  }
  base::Result<void> rewind() override {
    pos_ = 0;
    return base::ok();
  }

 private:
  std::span<const std::int16_t> pcm_;
  int rate_;
  std::size_t pos_ = 0;
};

}  // namespace

base::Result<std::unique_ptr<Source>> openWavFile(const std::string& path) {
  // A FIFO or a device would block the opening caller, or never end.
  std::error_code ec;
  const auto st = std::filesystem::status(path, ec);
  if (ec) return base::fail(ec.message());
  if (!std::filesystem::is_regular_file(st)) return base::fail("not a regular file");
  const base::Result<SndFile>& api = sndfile();
  if (!api) return base::fail(api.error());
  SF_INFO info{};
  return checked(*api, api->open(path.c_str(), SFM_READ, &info), info);
}

base::Result<std::unique_ptr<Source>> openWavMemory(std::span<const std::uint8_t> bytes) {
  auto src = std::make_unique<MemorySource>(bytes);
  if (auto r = src->open(); !r) return base::fail(r.error());
  return std::unique_ptr<Source>(std::move(src));
}

std::unique_ptr<Source> pcmSource(std::span<const std::int16_t> mono, int rate) {
  return std::make_unique<PcmSource>(mono, rate);
}

}  // namespace alert::detail
