// The alarm as the user hears it: a private PulseAudio server with a null
// sink plays what the module sends, the sink's monitor is recorded, and the
// loudness over time is measured.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alert/alert.h"
#include "alert/tones.h"
#include "support/fake_clock.h"
#include "support/memory_log.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kSink = "telvix_null";
constexpr int kRate = 8000;
constexpr std::size_t kChunk = kRate / 50;  // 20 ms
// RMS of a 16-bit signal: the alarm plays near 14000, the null sink's
// silence is exactly 0.
constexpr double kLoud = 1500;
constexpr double kQuiet = 100;

pa_simple* openMonitor(int* err) {
  pa_sample_spec spec{PA_SAMPLE_S16NE, kRate, 1};
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(kChunk * 2);
  const std::string monitor = std::string(kSink) + ".monitor";
  return pa_simple_new(nullptr, "Telvix sound test", PA_STREAM_RECORD, monitor.c_str(), "Monitor", &spec, nullptr,
                       &attr, err);
}

// A PulseAudio daemon of the test's own, in a private folder, with one null
// sink and anonymous access on its own socket. The process then talks to it
// only (PULSE_SERVER), never to a server of the machine's user.
class SoundServer : public ::testing::Environment {
 public:
  void SetUp() override {
    const auto& d = dir_.path();
    const std::string socket = (d / "native").string();
    setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
    setenv("HOME", d.c_str(), 1);  // no client.conf or cookie of the user's
    setenv("XDG_RUNTIME_DIR", d.c_str(), 1);
    setenv("PULSE_RUNTIME_PATH", (d / "runtime").c_str(), 1);
    setenv("PULSE_STATE_PATH", (d / "state").c_str(), 1);
    setenv("PULSE_CONFIG_PATH", (d / "config").c_str(), 1);

    const std::string logPath = (d / "pulseaudio.log").string();
    std::vector<std::string> args = {"pulseaudio",
                                     "--daemonize=no",
                                     "-n",  // no default.pa: nothing but what is loaded here
                                     "--exit-idle-time=-1",
                                     "--use-pid-file=no",
                                     "--log-target=stderr",
                                     "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket,
                                     std::string("--load=module-null-sink sink_name=") + kSink};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    const int rc = posix_spawnp(&pid_, "pulseaudio", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ASSERT_EQ(rc, 0) << "cannot start pulseaudio (./dev installs it): " << std::strerror(rc);

    const auto deadline = Clock::now() + 15s;
    int err = 0;
    for (;;) {
      if (pa_simple* s = openMonitor(&err)) {
        pa_simple_free(s);
        return;
      }
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        FAIL() << "pulseaudio ended at start:\n" << std::ifstream(logPath).rdbuf();
      }
      if (Clock::now() > deadline) FAIL() << "pulseaudio not ready: " << pa_strerror(err);
      std::this_thread::sleep_for(50ms);
    }
  }

  void TearDown() override {
    alert::Stop();
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }

 private:
  testsupport::TempDir dir_;
  pid_t pid_ = -1;
};

// Records the null sink's monitor from construction on, one loudness value
// per 20 ms. A piece's time is its place in the stream (the first piece's
// arrival plus 20 ms per piece), not when it arrived: a loaded machine
// hands the recorder pieces late and in bursts, which would put sound
// played before a stop after it.
class Recorder {
 public:
  Recorder() {
    int err = 0;
    s_ = openMonitor(&err);
    if (s_ == nullptr) throw std::runtime_error(std::string("record monitor: ") + pa_strerror(err));
    thread_ = std::thread([this] { run(); });
    // Recording runs once the first piece is in; playing starts after that.
    while (count() == 0) std::this_thread::sleep_for(5ms);
    start = Clock::now();
  }
  ~Recorder() {
    done_ = true;
    thread_.join();
    pa_simple_free(s_);
  }

  Clock::time_point start;

  // Share of the pieces between `from` and `to` (after start) that are
  // loud; fails the test when too few pieces arrived to say.
  double loudShare(Clock::duration from, Clock::duration to) const { return share(from, to, true); }
  double quietShare(Clock::duration from, Clock::duration to) const { return share(from, to, false); }

  std::string describe() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& p : pieces_) {
      out += std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(p.at - start).count()) +
             "ms:" + std::to_string(static_cast<int>(p.rms)) + " ";
    }
    return out;
  }

 private:
  struct Piece {
    Clock::time_point at;
    double rms;
  };

  void run() {
    std::vector<std::int16_t> buf(kChunk);
    while (!done_) {
      int err = 0;
      if (pa_simple_read(s_, buf.data(), buf.size() * 2, &err) < 0) return;
      double sum = 0;
      for (std::int16_t v : buf) sum += static_cast<double>(v) * v;
      std::lock_guard lock(mu_);
      const auto now = Clock::now();
      if (pieces_.empty()) first_ = now;
      pieces_.push_back({first_ + pieces_.size() * 20ms, std::sqrt(sum / static_cast<double>(buf.size()))});
    }
  }

  std::size_t count() const {
    std::lock_guard lock(mu_);
    return pieces_.size();
  }

  double share(Clock::duration from, Clock::duration to, bool loud) const {
    std::lock_guard lock(mu_);
    int n = 0;
    int hits = 0;
    for (const auto& p : pieces_) {
      if (p.at < start + from || p.at > start + to) continue;
      ++n;
      if (loud ? p.rms > kLoud : p.rms < kQuiet) ++hits;
    }
    const auto expected = std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count() / 20;
    EXPECT_GE(n, expected / 2) << "the monitor delivered too little to measure";
    return n == 0 ? 0 : static_cast<double>(hits) / n;
  }

  pa_simple* s_ = nullptr;
  Clock::time_point first_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  mutable std::mutex mu_;
  std::vector<Piece> pieces_;
};

// Registered before main runs; gtest starts the server before the first test.
[[maybe_unused]] const auto* const soundServer = ::testing::AddGlobalTestEnvironment(new SoundServer);

void sleepUntil(const Recorder& r, Clock::duration at) {
  std::this_thread::sleep_until(r.start + at);
}

// The minimum is kept on a fake clock, so the time left is exact and the
// stop comes when the test moves the clock: the sound is measured around
// that moment, whatever the machine's load did to the sleeps between.
TEST(AlarmSoundTest, PlaysUntilTheMinimumAfterConfirmThenFallsSilent) {
  auto sink = std::make_shared<testsupport::MemoryLog>();
  const auto log = testsupport::memoryLogger(sink);
  testsupport::FakeClock clock;
  alert::MinDuration alarm(alert::Stop, clock);
  Recorder rec;

  alarm.Started();
  alert::Loop("", log);
  sleepUntil(rec, 1000ms);
  clock.advance(1s);
  const auto remaining = alert::StopAlarm(alarm, 3, log);  // the user confirms after a second
  EXPECT_EQ(remaining, 2s);
  EXPECT_NE(sink->text().find("\"remaining\":\"2s\""), std::string::npos) << sink->text();
  sleepUntil(rec, 3000ms);
  clock.advance(1900ms);  // not yet the minimum
  const auto beforeStop = Clock::now() - rec.start;
  clock.advance(100ms);  // the minimum is reached: the stop runs now
  const auto stopped = Clock::now() - rec.start;
  std::this_thread::sleep_for(1s);

  EXPECT_GE(rec.loudShare(300ms, 1000ms), 0.9) << "not playing while looping: " << rec.describe();
  EXPECT_GE(rec.loudShare(1200ms, beforeStop - 100ms), 0.9) << "stopped before the minimum: " << rec.describe();
  // The sound server's own buffering is the outer bound after the stop.
  EXPECT_EQ(rec.quietShare(stopped + 500ms, stopped + 1000ms), 1.0)
      << "still playing after the minimum: " << rec.describe();
}

TEST(AlarmSoundTest, ConfiguredFileLoopsPastItsLengthUntilStopped) {
  testsupport::TempDir dir;
  const alert::detail::Tone tone[] = {{440, 300}};
  const auto wav = alert::detail::wavFile(alert::detail::synthesize(tone, 0.5), alert::detail::kToneRate);
  const auto file = dir / "alarm.wav";
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
  auto sink = std::make_shared<testsupport::MemoryLog>();
  Recorder rec;

  alert::Loop(file.string(), testsupport::memoryLogger(sink));
  sleepUntil(rec, 1500ms);
  const auto stopped = Clock::now() - rec.start;
  alert::Stop();
  std::this_thread::sleep_for(800ms);

  // Five rounds of the file; the short fades where it starts again may
  // dip one piece now and then.
  EXPECT_GE(rec.loudShare(300ms, 1500ms), 0.85) << rec.describe();
  EXPECT_EQ(rec.quietShare(stopped + 300ms, stopped + 800ms), 1.0) << "Stop did not stop it: " << rec.describe();
  EXPECT_EQ(sink->text(), "");
}

TEST(AlarmSoundTest, PathWithNulPlaysOneBeepAndNoLoop) {
  auto sink = std::make_shared<testsupport::MemoryLog>();
  Recorder rec;

  alert::Loop(std::string("alarm.wav\0x", 11), testsupport::memoryLogger(sink));
  sleepUntil(rec, 1800ms);

  EXPECT_GT(rec.loudShare(0ms, 800ms), 0.3) << "no beep: " << rec.describe();
  EXPECT_EQ(rec.quietShare(1000ms, 1800ms), 1.0) << "more than one beep: " << rec.describe();
}

}  // namespace
