#pragma once

// The two Win32 calls the sounds are made of, behind a seam: what they play
// cannot be observed, so tests put a recorder here and check the calls.

#include <cstdint>

namespace alert::detail {

constexpr std::uint32_t kSndAsync = 0x1;
constexpr std::uint32_t kSndLoop = 0x8;
constexpr std::uint32_t kSndAlias = 0x10000;
constexpr std::uint32_t kSndFilename = 0x20000;
constexpr std::uint32_t kMbIconHand = 0x10;
constexpr std::uint32_t kMbIconAsterisk = 0x40;

class SoundApi {
 public:
  struct Played {
    bool ok;
    // The calling thread's last-error code after the call.
    std::uint32_t lastError;
  };
  virtual ~SoundApi() = default;
  // PlaySoundW(sound, no module, flags); `sound` may be null.
  virtual Played playSound(const wchar_t* sound, std::uint32_t flags) = 0;
  virtual void messageBeep(std::uint32_t type) = 0;
};

// The real winmm and user32 calls.
SoundApi& systemSoundApi();
// The API alert::Loop and friends use from now on; null restores the real
// one. Returns the one used before.
SoundApi* setSoundApi(SoundApi* api);

}  // namespace alert::detail
