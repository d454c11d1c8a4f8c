// windows.h first: the other Win32 headers depend on it.
// clang-format off
#include <windows.h>
// clang-format on

#include "helperd/service_log_win.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/process.h"
#include "base/random.h"
#include "helperd/pipe_win.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;

namespace helperd::win {
namespace {

// Every line goes to the file as the program's log has it; errors also to
// the Event Log, as a sentence with their cause.
TEST(ServiceLog, LinesToTheFileErrorsAlsoToTheEventLog) {
  testsupport::TempDir dir;
  std::vector<std::pair<EventType, std::string>> events;
  ServiceLog log =
      OpenServiceLog(dir / "logs", [&](EventType t, const std::string& text) { events.emplace_back(t, text); });
  log.logger.info("telvix helper serving", {logging::String("endpoint", R"(\\.\pipe\Telvix.Helper)")});
  log.logger.error("failed to restore the network lock", {logging::Error(base::Error("apply filters: refused"))});
  log.close();
  const std::string text = base::readFile(dir / "logs" / std::string(ServiceLogName)).value_or("");
  EXPECT_NE(text.find(R"({"level":"info")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("msg":"telvix helper serving")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("error":"apply filters: refused")"), std::string::npos) << text;
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, EventType::Error);
  EXPECT_EQ(events[0].second, "failed to restore the network lock: apply filters: refused");
}

std::filesystem::path helperExe() {
  const std::string dir = base::getEnv("TELVIX_TEST_BINARY_DIR");
  if (dir.empty()) return {};
  return base::pathFromUTF8(dir) / "src" / "helperd" / "telvix-helper.exe";
}

// The real service, run from a command line: what it logs lands in the
// file beside its settings. Its pipe is taken already (by this test), so it
// stops at once with the reason, wherever it runs. (Under Wine the service
// dispatcher takes about ten seconds to give up on a process the Service
// Control Manager did not start.)
TEST(ServiceLog, TheServiceLogsBesideItsSettings) {
  const auto exe = helperExe();
  ASSERT_FALSE(exe.empty()) << "TELVIX_TEST_BINARY_DIR is not set";
  testsupport::TempDir dir;
  std::uint64_t r = 0;
  (void)base::secureRandom(&r, sizeof r);
  const std::string pipe = R"(\\.\pipe\Telvix.Helper.logtest-)" + std::to_string(r);
  auto taken = NewPipeListener(PipeOptions{pipe, {}, {}});
  ASSERT_TRUE(taken) << taken.error().message();
  const auto settings = dir / "Helper" / "settings.json";
  auto run = base::runProcess(base::Context::background().withTimeout(60s), base::utf8FromPath(exe),
                              {"run", "--socket", pipe, "--settings", base::utf8FromPath(settings), "--lock-file",
                               base::utf8FromPath(dir / "Helper" / "lock.json")});
  EXPECT_TRUE(run.error) << run.output;
  const std::string text = base::readFile(dir / "Helper" / "logs" / std::string(ServiceLogName)).value_or("");
  EXPECT_NE(text.find(R"({"level":"error")"), std::string::npos) << text << run.output;
  EXPECT_NE(text.find(R"("msg":"telvix helper failed")"), std::string::npos) << text;
  // The JSON line escapes the pipe's backslashes.
  EXPECT_NE(text.find("another process already serves"), std::string::npos) << text;
  EXPECT_NE(text.find("Telvix.Helper.logtest-" + std::to_string(r)), std::string::npos) << text;
}

}  // namespace
}  // namespace helperd::win
