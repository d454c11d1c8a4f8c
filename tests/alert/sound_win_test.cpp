/*
 * Checks which Windows sound calls the alert module makes for each input, and when it logs a
 * warning. The fixture swaps in a recording fake through setSoundApi, so tests compare exact call
 * lists and script what PlaySound answers. The last test skips the fixture and drives the real
 * API, first directly and then through the module.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "alert/alert.h"
#include "alert/sound_api_win.h"
#include "support/memory_log.h"
#include "support/temp_dir.h"

namespace {

using namespace alert::detail;

// An unset sound stands for a null pointer, which keeps it apart from an empty string.
struct Call {
  std::string what;  // "PlaySound" or "MessageBeep"
  std::optional<std::wstring> sound;
  std::uint32_t flags = 0;
  bool operator==(const Call&) const = default;
};

// GoogleTest prints a Call with this when a comparison fails. Wide characters are narrowed one by
// one, so non-ASCII paths may print garbled, while the comparison itself uses the wide text.
std::ostream& operator<<(std::ostream& os, const Call& c) {
  os << c.what << "(" << (c.sound ? std::string(c.sound->begin(), c.sound->end()) : "null") << ", 0x" << std::hex
     << c.flags << std::dec << ")";
  return os;
}

class RecordingApi final : public SoundApi {
 public:
  Played result{true, 0};
  std::vector<Call> calls;

  Played playSound(const wchar_t* sound, std::uint32_t flags) override {
    // The text is copied because the caller's buffer may be gone when the test looks. Null is
    // tested first because a wstring must not be built from it.
    calls.push_back({"PlaySound", sound ? std::optional<std::wstring>(sound) : std::nullopt, flags});
    return result;
  }
  void messageBeep(std::uint32_t type) override { calls.push_back({"MessageBeep", std::nullopt, type}); }
};

class SoundWinTest : public ::testing::Test {
 protected:
  // The fake is a member of the fixture, so TearDown has to put the previous API back before the
  // fixture is destroyed.
  void SetUp() override { previous_ = setSoundApi(&api); }
  void TearDown() override { setSoundApi(previous_); }

  RecordingApi api;
  std::shared_ptr<testsupport::MemoryLog> sink = std::make_shared<testsupport::MemoryLog>();

 private:
  SoundApi* previous_ = nullptr;
};

Call play(std::optional<std::wstring> s, std::uint32_t flags) {
  return {"PlaySound", std::move(s), flags};
}
Call beep(std::uint32_t type) {
  return {"MessageBeep", std::nullopt, type};
}

TEST_F(SoundWinTest, LoopMakesTheseCalls) {
  struct Case {
    const char* name;
    std::string path;
    SoundApi::Played result;
    std::vector<Call> want;
    bool logged;
  };
  const SoundApi::Played fine{true, 0};
  // The NUL row passes the length 7 (five characters, the NUL, one more), since a plain literal
  // would end at a.wav and become an ordinary file name.
  const Case cases[] = {
      {"blank plays the system exclamation", "", fine, {play(L"SystemExclamation", 0x10009)}, false},
      {"white space is blank", " \t\r\n", fine, {play(L"SystemExclamation", 0x10009)}, false},
      {"a file loops, path untrimmed",
       " C:\\Sounds\\alarm.wav",
       fine,
       {play(L" C:\\Sounds\\alarm.wav", 0x20009)},
       false},
      {"UTF-8 path reaches the API as UTF-16",
       "C:\\Töne\\ß.wav",
       fine,
       {play(L"C:\\T\u00f6ne\\\u00df.wav", 0x20009)},
       false},
      {"last error after the call falls back to the error beep",
       "C:\\missing.wav",
       {true, ERROR_FILE_NOT_FOUND},
       {play(L"C:\\missing.wav", 0x20009), beep(0x10)},
       true},
      {"a refusal without an error code falls back too",
       "C:\\bad.wav",
       {false, 0},
       {play(L"C:\\bad.wav", 0x20009), beep(0x10)},
       true},
      {"a NUL plays one error beep and no loop", std::string("a.wav\0b", 7), fine, {beep(0x10)}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api.calls.clear();
    api.result = c.result;
    // A fresh log for each row keeps a warning from an earlier row out of this check.
    auto log = std::make_shared<testsupport::MemoryLog>();
    alert::Loop(c.path, testsupport::memoryLogger(log));
    EXPECT_EQ(api.calls, c.want);
    EXPECT_EQ(log->text().find("\"level\":\"warn\"") != std::string::npos, c.logged) << log->text();
  }
  // The blank alias ignores what PlaySoundW says: the system chooses.
  api.calls.clear();
  api.result = {false, ERROR_FILE_NOT_FOUND};
  alert::Loop("", testsupport::memoryLogger(sink));
  EXPECT_EQ(api.calls, std::vector<Call>{play(L"SystemExclamation", 0x10009)});
}

TEST_F(SoundWinTest, StopAndBeepsMakeTheseCalls) {
  alert::Stop();
  alert::BeepSuccess();
  alert::BeepDisconnect();
  // BeepDisconnect sends the same 0x10 as the fallback in Loop.
  EXPECT_EQ(api.calls, (std::vector<Call>{play(std::nullopt, 0), beep(0x40), beep(0x10)}));
}

TEST_F(SoundWinTest, MissingFileWarningNamesTheCode) {
  // The call reports success, yet the non-zero last error alone makes Loop fall back.
  // ERROR_FILE_NOT_FOUND is 2, hence the "error 2" expected below.
  api.result = {true, ERROR_FILE_NOT_FOUND};
  alert::Loop("C:\\missing.wav", testsupport::memoryLogger(sink));
  EXPECT_EQ(sink->count("alert sound file unusable, playing the disconnect beep"), 1);
  EXPECT_NE(sink->text().find("error 2"), std::string::npos) << sink->text();
  EXPECT_NE(sink->text().find("missing.wav"), std::string::npos);
}

// The real winmm and user32 under the test's Windows: the built-in alarm
// plays from a file and stops, the alias and the beeps are accepted.
TEST(SoundWinRealTest, RealCallsPlayAndStop) {
  testsupport::TempDir dir;
  const auto wav = alert::DefaultAlarmWav();
  const auto file = dir / "alarm.wav";
  // Binary mode keeps newline bytes in the audio unchanged. The unnamed stream closes at the end
  // of the statement, so the file is complete before playSound opens it.
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));

  SoundApi& real = systemSoundApi();
  const SoundApi::Played r = real.playSound(file.wstring().c_str(), kSndFilename | kSndLoop | kSndAsync);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.lastError, 0u);
  EXPECT_TRUE(real.playSound(nullptr, 0).ok);

  // Through the module: a playable file logs nothing, and every call
  // returns at once.
  auto sink = std::make_shared<testsupport::MemoryLog>();
  const auto start = std::chrono::steady_clock::now();
  alert::Loop(file.string(), testsupport::memoryLogger(sink));
  alert::Stop();
  alert::Loop("", testsupport::memoryLogger(sink));
  alert::Stop();
  alert::BeepSuccess();
  alert::BeepDisconnect();
  alert::Loop(std::string("x\0y", 3), testsupport::memoryLogger(sink));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // One sink serves the three Loop calls: the file and the blank path must add no warning, and the
  // NUL path logs its own message once.
  EXPECT_EQ(sink->count("alert sound file unusable, playing the disconnect beep"), 0) << sink->text();
  EXPECT_EQ(sink->count("alert sound path holds a NUL character, playing the disconnect beep"), 1);
}

}  // namespace
