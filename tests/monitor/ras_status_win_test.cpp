/*
 * Checks that text in a console code page is turned into UTF-8 before names are compared. The
 * first test converts fixed bytes directly; the second runs platformStatus against a substitute
 * executable, which receives its output through the environment, so both variables must be set
 * before the call.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>

#include "base/encoding.h"
#include "base/fs.h"
#include "monitor/code_page.h"
#include "monitor/driver.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

TEST(CodePageText, DecodesConsoleCodePagesToUTF8) {
  struct Case {
    const char* bytes;
    unsigned codePage;
    // Expected UTF-8 bytes: 0x81 becomes C3 BC, so four input bytes give five.
    const char* want;
  } cases[] = {
      {"B\x81ro", 437, "B\xC3\xBCro"},  // Büro
      {"B\x81ro", 850, "B\xC3\xBCro"},
      {"Fu\xE1", 850, "Fu\xC3\x9F"},            // Fuß
      {"\x8Enderung", 437, "\xC3\x84nderung"},  // Änderung
      {"Connected to\r\n", 437, "Connected to\r\n"},
      {"", 437, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(monitor::utf8FromCodePage(c.bytes, c.codePage), c.want) << c.bytes << " in " << c.codePage;
  }
}

// The real status check with a stand-in rasdial.exe under a SystemRoot of
// the test's own, printing its listing in the OEM code page like rasdial.
TEST(RasdialStatus, EntryNamesInTheOEMCodePageAreRecognised) {
  const std::wstring wideName = L"B\u00fcro";
  char oem[16] = {};
  // The explicit length leaves out the terminator, so n counts only the name's bytes.
  const int n = WideCharToMultiByte(CP_OEMCP, 0, wideName.c_str(), static_cast<int>(wideName.size()), oem, sizeof oem,
                                    nullptr, nullptr);
  ASSERT_GT(n, 0);
  const std::string name = "B\xC3\xBCro";
  // With equal bytes the test would pass even without any conversion.
  if (std::string(oem, static_cast<std::size_t>(n)) == name) GTEST_SKIP() << "the OEM code page is UTF-8 here";

  testsupport::TempDir root;
  std::filesystem::create_directories(root / "System32");
  std::string standIn = TELVIX_STANDIN_PRINT;
  // Wine maps Z: to the Unix root, so an absolute Unix path becomes usable here.
  if (!standIn.empty() && standIn[0] == '/') standIn = "Z:" + standIn;
  std::filesystem::copy_file(standIn, root / "System32" / "rasdial.exe");
  const std::string listing =
      "Connected to\r\n" + std::string(oem, static_cast<std::size_t>(n)) + "\r\nCommand completed successfully.\r\n";
  testsupport::ScopedEnv systemRoot{"SystemRoot", base::utf8FromPath(root.path())};
  // Hexadecimal carries the line ends and non-ASCII bytes through the environment unchanged.
  testsupport::ScopedEnv output{"TELVIX_STANDIN_OUTPUT", base::encodeHex(listing)};

  const auto ctx = base::Context::background();
  const config::Config cfg{};
  const auto r = monitor::platformStatus(ctx, name, cfg);
  EXPECT_FALSE(r.err) << r.err->message();
  EXPECT_TRUE(r.connected) << r.details;
  EXPECT_EQ(r.details, "connected to " + name);
  // Decoding must keep the umlaut, not reduce it to a plain u.
  EXPECT_EQ(monitor::platformStatus(ctx, "Buro", cfg).details, "not connected to Buro");
}

}  // namespace
