#include "alert/player_linux.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "alert/alert.h"
#include "alert/tones.h"
#include "support/memory_log.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using alert::detail::Format;

// What reached the sound server, per stream.
struct StreamLog {
  Format format;
  std::string name;
  std::size_t samples = 0;
  int flushes = 0;
  int drains = 0;
  bool closed = false;
};

class FakeOutput final : public alert::detail::Output {
 public:
  std::string failOpen;  // non-empty: open fails with this text

  base::Result<std::unique_ptr<alert::detail::Stream>> open(Format f, std::string_view name) override {
    std::lock_guard lock(mu_);
    if (!failOpen.empty()) return base::fail(failOpen);
    streams_.push_back(std::make_shared<StreamLog>(StreamLog{f, std::string(name)}));
    cv_.notify_all();
    return std::unique_ptr<alert::detail::Stream>(std::make_unique<FakeStream>(this, streams_.back()));
  }

  std::vector<StreamLog> streams() const {
    std::lock_guard lock(mu_);
    std::vector<StreamLog> out;
    for (const auto& s : streams_) out.push_back(*s);
    return out;
  }

  // Waits until `pred` holds for the streams opened so far.
  template <class Pred>
  bool waitUntil(Pred pred, std::chrono::milliseconds limit = 5s) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      std::vector<StreamLog> copy;
      for (const auto& s : streams_) copy.push_back(*s);
      return pred(copy);
    });
  }

 private:
  class FakeStream final : public alert::detail::Stream {
   public:
    FakeStream(FakeOutput* out, std::shared_ptr<StreamLog> log) : out_(out), log_(std::move(log)) {}
    ~FakeStream() override {
      out_->update([&] { log_->closed = true; });
    }
    base::Result<void> write(std::span<const std::int16_t> samples) override {
      // Paced like a server whose buffer is full, so a loop does not spin.
      std::this_thread::sleep_for(200us);
      out_->update([&] { log_->samples += samples.size(); });
      return base::ok();
    }
    void drain() override {
      out_->update([&] { ++log_->drains; });
    }
    void flush() override {
      out_->update([&] { ++log_->flushes; });
    }

   private:
    FakeOutput* out_;
    std::shared_ptr<StreamLog> log_;
  };

  template <class F>
  void update(F f) {
    std::lock_guard lock(mu_);
    f();
    cv_.notify_all();
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::shared_ptr<StreamLog>> streams_;
};

bool beepPlayedOnce(const std::vector<StreamLog>& s, const std::vector<std::int16_t>& beep) {
  return s.size() == 1 && s[0].name == "Beep" && s[0].closed && s[0].samples == beep.size() && s[0].drains == 1;
}

void writeBytes(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A sound file written by the decoder itself, in any container it knows.
void writeSound(const std::filesystem::path& p, int format, int rate, int channels, sf_count_t frames) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  std::vector<short> pcm(static_cast<std::size_t>(frames * channels), 1000);
  sf_writef_short(f, pcm.data(), frames);
  sf_close(f);
}

class PlayerTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeOutput> out = std::make_shared<FakeOutput>();
  std::shared_ptr<testsupport::MemoryLog> sink = std::make_shared<testsupport::MemoryLog>();
  logging::Logger log = testsupport::memoryLogger(sink);
  testsupport::TempDir dir;
};

TEST_F(PlayerTest, LoopPlaysTheFileOrFallsBackToTheDisconnectBeep) {
  writeSound(dir / "stereo.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 8000, 2, 400);
  writeSound(dir / "float.wav", SF_FORMAT_WAVEX | SF_FORMAT_FLOAT, 48000, 1, 400);
  writeSound(dir / "sound.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 22050, 1, 400);
  writeSound(dir / "empty.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 22050, 1, 0);
  writeBytes(dir / "text.wav", "not a sound at all\n");
  writeBytes(dir / "truncated.wav",
             std::string_view(reinterpret_cast<const char*>(alert::DefaultAlarmWav().data()), 30));
  std::filesystem::create_directory(dir / "folder.wav");

  struct Case {
    const char* name;
    std::string path;
    std::optional<Format> loops;  // none: the disconnect beep instead
    const char* why = "";         // in the warning when it falls back
  };
  const Case cases[] = {
      {"blank is the built-in alarm", "", Format{alert::detail::kToneRate, 1}},
      {"white space is blank", " \t ", Format{alert::detail::kToneRate, 1}},
      {"8-bit stereo WAV", (dir / "stereo.wav").string(), Format{8000, 2}},
      {"float WAVE_FORMAT_EXTENSIBLE", (dir / "float.wav").string(), Format{48000, 1}},
      {"missing file", (dir / "missing.wav").string(), std::nullopt, "No such file"},
      {"not a sound", (dir / "text.wav").string(), std::nullopt, "\"error\":"},
      {"truncated header", (dir / "truncated.wav").string(), std::nullopt, "\"error\":"},
      {"audio but not WAV", (dir / "sound.aiff").string(), std::nullopt, "not a WAV file"},
      {"WAV without audio", (dir / "empty.wav").string(), std::nullopt, "no audio in file"},
      {"folder", (dir / "folder.wav").string(), std::nullopt, "not a regular file"},
      {"device", "/dev/zero", std::nullopt, "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto output = std::make_shared<FakeOutput>();
    auto logSink = std::make_shared<testsupport::MemoryLog>();
    {
      alert::detail::Player player(output);
      player.loop(c.path, testsupport::memoryLogger(logSink));
      if (c.loops) {
        ASSERT_TRUE(output->waitUntil([](const auto& s) { return s.size() == 1 && s[0].samples > 0; }));
        const auto s = output->streams()[0];
        EXPECT_EQ(s.format, *c.loops);
        EXPECT_EQ(s.name, "Alert sound");
        EXPECT_EQ(logSink->text(), "");
      } else {
        ASSERT_TRUE(
            output->waitUntil([](const auto& s) { return beepPlayedOnce(s, alert::detail::disconnectBeep()); }));
        EXPECT_EQ(logSink->count("alert sound file unusable, playing the disconnect beep"), 1);
        EXPECT_NE(logSink->text().find(c.why), std::string::npos) << logSink->text();
        EXPECT_NE(logSink->text().find("\"level\":\"warn\""), std::string::npos);
      }
    }
  }
}

TEST_F(PlayerTest, PathWithNulPlaysOneDisconnectBeepAndNoLoop) {
  alert::detail::Player player(out);
  player.loop(std::string_view("alarm.wav\0.exe", 14), log);
  ASSERT_TRUE(out->waitUntil([](const auto& s) { return beepPlayedOnce(s, alert::detail::disconnectBeep()); }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(out->streams().size(), 1u);
  EXPECT_EQ(sink->count("alert sound path holds a NUL character, playing the disconnect beep"), 1);
}

TEST_F(PlayerTest, LoopRepeatsUntilStoppedAndDropsWhatIsBuffered) {
  // 10 ms of sound: many rounds are written within the wait below.
  const std::vector<std::int16_t> pcm(220, 3000);
  const auto bytes = alert::detail::wavFile(pcm, alert::detail::kToneRate);
  writeBytes(dir / "short.wav", std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));

  alert::detail::Player player(out);
  player.loop((dir / "short.wav").string(), log);
  ASSERT_TRUE(out->waitUntil([&](const auto& s) { return s.size() == 1 && s[0].samples > 10 * pcm.size(); }));
  player.stop();
  ASSERT_TRUE(out->waitUntil([](const auto& s) { return s[0].closed; }));
  const auto s = out->streams()[0];
  EXPECT_EQ(s.flushes, 1);
  EXPECT_EQ(s.drains, 0);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(out->streams()[0].samples, s.samples) << "nothing written after the stop";
  EXPECT_EQ(out->streams().size(), 1u);
  player.stop();  // nothing plays: no effect
}

TEST_F(PlayerTest, NewLoopReplacesThePlayingOneAndBeepsPlayBeside) {
  alert::detail::Player player(out);
  player.loop("", log);
  ASSERT_TRUE(out->waitUntil([](const auto& s) { return s.size() == 1 && s[0].samples > 0; }));
  player.loop("", log);
  ASSERT_TRUE(out->waitUntil([](const auto& s) { return s.size() == 2 && s[1].samples > 0; }));
  EXPECT_TRUE(out->streams()[0].closed);
  EXPECT_EQ(out->streams()[0].flushes, 1);

  player.beep(alert::detail::Beep::Success);
  ASSERT_TRUE(out->waitUntil([](const auto& s) { return s.size() == 3 && s[2].closed; }));
  const auto s = out->streams();
  EXPECT_EQ(s[2].name, "Beep");
  EXPECT_EQ(s[2].samples, alert::detail::successBeep().size());
  EXPECT_FALSE(s[1].closed) << "a beep must not end the alarm";
}

TEST_F(PlayerTest, NoSoundServerIsLoggedForTheAlarm) {
  out->failOpen = "connect to sound server: Connection refused";
  alert::detail::Player player(out);
  player.loop("", log);
  ASSERT_TRUE(sink->waitFor("play alert sound failed", 1));
  EXPECT_NE(sink->text().find("Connection refused"), std::string::npos);
  player.beep(alert::detail::Beep::Disconnect);  // best effort, nothing to say
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(sink->count("play alert sound failed"), 1);
}

TEST(DefaultAlarmTest, IsAWavFileOfAboutOneSecondThatIsNeverSilentForLong) {
  auto src = alert::detail::openWavMemory(alert::DefaultAlarmWav());
  ASSERT_TRUE(src) << src.error().message();
  EXPECT_EQ((*src)->format(), (Format{alert::detail::kToneRate, 1}));
  std::vector<std::int16_t> all;
  std::vector<std::int16_t> piece(512);
  for (;;) {
    auto n = (*src)->read(piece);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    all.insert(all.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  EXPECT_NEAR(static_cast<double>(all.size()), alert::detail::kToneRate, 10);
  // Every 20 ms window past the fade-in holds a loud peak.
  const std::size_t window = alert::detail::kToneRate / 50;
  for (std::size_t at = window; at + window <= all.size() - window; at += window) {
    int peak = 0;
    for (std::size_t i = at; i < at + window; ++i) peak = std::max(peak, std::abs(static_cast<int>(all[i])));
    EXPECT_GT(peak, 10000) << "quiet window at sample " << at;
  }
  ASSERT_TRUE((*src)->rewind());
  auto again = (*src)->read(piece);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, piece.size());
}

}  // namespace
