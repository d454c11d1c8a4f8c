#include <windows.h>
// After windows.h, whose types it uses.
#include <mmsystem.h>

#include <atomic>
#include <string>

#include "alert/alert.h"
#include "alert/sound_api_win.h"
#include "base/text.h"

namespace alert {
namespace detail {
namespace {

class SystemSoundApi final : public SoundApi {
 public:
  Played playSound(const wchar_t* sound, std::uint32_t flags) override {
    // Cleared first: a code left over from an earlier call on this thread
    // would read as a failure of this one.
    SetLastError(0);
    const BOOL ok = PlaySoundW(sound, nullptr, flags);
    return {ok != FALSE, static_cast<std::uint32_t>(GetLastError())};
  }
  void messageBeep(std::uint32_t type) override { (void)MessageBeep(type); }
};

std::atomic<SoundApi*> current{nullptr};

SoundApi& api() {
  SoundApi* a = current.load();
  return a != nullptr ? *a : systemSoundApi();
}

}  // namespace

SoundApi& systemSoundApi() {
  static SystemSoundApi real;
  return real;
}

SoundApi* setSoundApi(SoundApi* a) {
  return current.exchange(a);
}

}  // namespace detail

using namespace detail;

void Loop(std::string_view path, const logging::Logger& log) {
  if (base::trimSpace(path).empty()) {
    (void)api().playSound(L"SystemExclamation", kSndAlias | kSndLoop | kSndAsync);
    return;
  }
  // The wide path ends at its first NUL, so a path holding one would play
  // some other file.
  if (path.find('\0') != std::string_view::npos) {
    log.warn("alert sound path holds a NUL character, playing the disconnect beep");
    BeepDisconnect();
    return;
  }
  const std::u16string u = base::utf16FromUTF8(path);
  const std::wstring wide(u.begin(), u.end());
  const SoundApi::Played r = api().playSound(wide.c_str(), kSndFilename | kSndLoop | kSndAsync);
  if (!r.ok || r.lastError != 0) {
    log.warn("alert sound file unusable, playing the disconnect beep",
             {logging::String("path", std::string(path)),
              logging::Error(base::Error("PlaySound failed with error " + std::to_string(r.lastError)))});
    BeepDisconnect();
  }
}

void Stop() {
  (void)api().playSound(nullptr, 0);
}

void BeepSuccess() {
  api().messageBeep(kMbIconAsterisk);
}

void BeepDisconnect() {
  api().messageBeep(kMbIconHand);
}

}  // namespace alert
