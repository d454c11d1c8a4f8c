#include "alert/player_linux.h"

#include <algorithm>

#include "alert/alert.h"
#include "alert/tones.h"
#include "base/text.h"

namespace alert::detail {
namespace {

// Samples per piece: about 20 ms at 22 kHz stereo, so a stop or a new
// alarm is noticed between two pieces without delay.
constexpr std::size_t kPiece = 1024;
// Beeps asked for faster than they play are dropped beyond this many.
constexpr std::size_t kMaxQueuedBeeps = 2;

}  // namespace

Player::Player(std::shared_ptr<Output> out)
    : out_(std::move(out)), loopThread_([this] { loopWorker(); }), beepThread_([this] { beepWorker(); }) {}

Player::~Player() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
    ++gen_;
  }
  cv_.notify_all();
  loopThread_.join();
  beepThread_.join();
}

void Player::loop(std::string_view path, const logging::Logger& log) {
  base::Result<std::unique_ptr<Source>> src = base::fail("");
  if (base::trimSpace(path).empty()) {
    src = openWavMemory(DefaultAlarmWav());
  } else if (path.find('\0') != std::string_view::npos) {
    log.warn("alert sound path holds a NUL character, playing the disconnect beep");
    beep(Beep::Disconnect);
    return;
  } else {
    src = openWavFile(std::string(path));
  }
  if (!src) {
    log.warn("alert sound file unusable, playing the disconnect beep",
             {logging::String("path", std::string(path)), logging::Error(src.error())});
    beep(Beep::Disconnect);
    return;
  }
  {
    std::lock_guard lock(mu_);
    ++gen_;
    next_ = std::make_unique<Job>(Job{std::move(*src), log});
  }
  cv_.notify_all();
}

void Player::stop() {
  {
    std::lock_guard lock(mu_);
    ++gen_;
    next_.reset();
  }
  cv_.notify_all();
}

void Player::beep(Beep b) {
  {
    std::lock_guard lock(mu_);
    if (beeps_.size() >= kMaxQueuedBeeps) return;
    beeps_.push_back(b);
  }
  cv_.notify_all();
}

void Player::loopWorker() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return quit_ || next_ != nullptr; });
    if (quit_) return;
    std::unique_ptr<Job> job = std::move(next_);
    const std::uint64_t gen = gen_;
    lock.unlock();
    play(*job->source, true, job->log, "Alert sound", [&] {
      std::lock_guard l(mu_);
      return gen_ == gen;
    });
    job.reset();
    lock.lock();
  }
}

void Player::beepWorker() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return quit_ || !beeps_.empty(); });
    if (quit_) return;
    const Beep b = beeps_.front();
    lock.unlock();
    const auto& pcm = b == Beep::Success ? successBeep() : disconnectBeep();
    auto src = pcmSource(pcm, kToneRate);
    // Beeps are best effort: nothing is logged when there is no sound server.
    play(*src, false, logging::Logger(), "Beep", [&] {
      std::lock_guard l(mu_);
      return !quit_;
    });
    lock.lock();
    beeps_.pop_front();
  }
}

void Player::play(Source& src, bool repeat, const logging::Logger& log, std::string_view name,
                  const std::function<bool()>& keepGoing) {
  auto stream = out_->open(src.format(), name);
  if (!stream) {
    log.warn("play alert sound failed", {logging::Error(stream.error())});
    return;
  }
  const auto channels = static_cast<std::size_t>(src.format().channels);
  std::vector<std::int16_t> piece(std::max<std::size_t>(kPiece / channels, 1) * channels);
  while (keepGoing()) {
    auto n = src.read(piece);
    if (!n) {
      log.warn("play alert sound failed", {logging::Error(n.error())});
      break;
    }
    if (*n == 0) {
      if (!repeat) {
        (*stream)->drain();
        return;
      }
      if (auto r = src.rewind(); !r) {
        log.warn("play alert sound failed", {logging::Error(r.error())});
        break;
      }
      continue;
    }
    if (auto r = (*stream)->write(std::span(piece).first(*n)); !r) {
      log.warn("play alert sound failed", {logging::Error(r.error())});
      break;
    }
  }
  // Stopped: what is still buffered must not play on.
  (*stream)->flush();
}

Player& processPlayer() {
  static Player player(pulseOutput());
  return player;
}

}  // namespace alert::detail
