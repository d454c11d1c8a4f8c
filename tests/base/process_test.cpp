/*
 * Runs real programs and checks what comes back: the output, and an error that tells an exit
 * status, a signal, an ended context and a failed start apart. Small shell scripts serve as the
 * programs where a given exit status, delay or signal is needed. Other tests start a program
 * directly, to show that arguments and input data arrive unchanged.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#if !defined(_WIN32)
#include <signal.h>
#endif

#include "base/process.h"

using namespace std::chrono_literals;

namespace {

// Each platform has a harmless program that prints, fails or waits.
#if defined(_WIN32)
const std::string kShell = "cmd.exe";
std::vector<std::string> script(const std::string& s) {
  return {"/c", s};
}
const char* kEchoBoth = "echo out& echo err 1>&2& exit 3";
const char* kSleep = "ping -n 30 127.0.0.1 >NUL";
#else
const std::string kShell = "/bin/sh";
// The script is one argument after -c, so the shell parses it whole, including its spaces and
// semicolons.
std::vector<std::string> script(const std::string& s) {
  return {"-c", s};
}
const char* kEchoBoth = "echo out; echo err 1>&2; exit 3";
// Outlasts the 15s limit in the kill test, so that test can't pass by the program ending on its
// own.
const char* kSleep = "sleep 30";
#endif

TEST(ProcessTest, CombinedOutputAndExitStatus) {
  auto res = base::runProcess(base::Context::background(), kShell, script(kEchoBoth));
  // Searched for rather than compared whole, because line ends differ between the platforms.
  EXPECT_NE(res.output.find("out"), std::string::npos);
  EXPECT_NE(res.output.find("err"), std::string::npos);
  ASSERT_TRUE(res.error);
  EXPECT_EQ(res.error->message(), "exit status 3");
  ASSERT_NE(res.error->as<base::ExitStatus>(), nullptr);
}

TEST(ProcessTest, ArgumentsAreNotInterpretedByAShell) {
#if !defined(_WIN32)
  auto res = base::runProcess(base::Context::background(), "/bin/echo", {"a b", "$(id)", ";", "*"});
  EXPECT_FALSE(res.error);
  // A shell would have replaced $(id), split at the semicolon and expanded the star.
  EXPECT_EQ(res.output, "a b $(id) ; *\n");
#endif
}

TEST(ProcessTest, StdinDataReachesProgram) {
#if !defined(_WIN32)
  base::RunOptions opts;
  opts.stdinData = "secret-line\n";
  // cat runs until its input ends, so this returns only if the input is closed after the data.
  auto res = base::runProcess(base::Context::background(), "/bin/cat", {}, opts);
  EXPECT_FALSE(res.error);
  EXPECT_EQ(res.output, "secret-line\n");
#endif
}

TEST(ProcessTest, KilledWhenContextEnds) {
  {
    auto ctx = base::Context::background().withTimeout(300ms);
    const auto start = std::chrono::steady_clock::now();
    auto res = base::runProcess(ctx, kShell, script(kSleep));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    ASSERT_TRUE(res.error);
    EXPECT_EQ(res.error->message(), "context deadline exceeded");
  }
  {
    // Canceled long before its deadline.
    auto ctx = base::Context::background().withTimeout(1h);
    std::thread canceler([&] {
      std::this_thread::sleep_for(300ms);
      ctx.cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    auto res = base::runProcess(ctx, kShell, script(kSleep));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    // Joined before the ASSERT below, which could otherwise leave the test with the thread still
    // joinable.
    canceler.join();
    ASSERT_TRUE(res.error);
    EXPECT_EQ(res.error->message(), "context canceled");
  }
}

TEST(ProcessTest, MissingProgramIsAnError) {
  auto res = base::runProcess(base::Context::background(), "/nonexistent/telvix-no-such-program", {});
  ASSERT_TRUE(res.error);
  // The message must name the program, so that a failed start can be traced to its path.
  EXPECT_NE(res.error->message().find("telvix-no-such-program"), std::string::npos);
}

#if !defined(_WIN32)
// A signal this process catches, or ignores for itself (SIGPIPE), must still
// end the program it runs.
TEST(ProcessTest, ChildStartsWithDefaultSignals) {
  // A caught signal goes back to its default when a new program is executed, but an ignored one
  // stays ignored. PIPE is therefore the case that needs an explicit reset in the child.
  struct sigaction handled {
  }, old{};
  handled.sa_handler = [](int) {};
  ASSERT_EQ(::sigaction(SIGUSR1, &handled, &old), 0);
  for (const char* sig : {"USR1", "PIPE", "TERM"}) {
    SCOPED_TRACE(sig);
    auto res = base::runProcess(base::Context::background(), kShell,
                                script(std::string("kill -") + sig + " $$; echo survived"));
    // $$ is the shell's own process id, so it signals itself and reaches the echo only if the
    // signal didn't end it.
    EXPECT_EQ(res.output.find("survived"), std::string::npos);
    ASSERT_TRUE(res.error);
    EXPECT_EQ(res.error->message().rfind("signal: ", 0), 0u) << res.error->message();
  }
  ::sigaction(SIGUSR1, &old, nullptr);
}
#endif

}  // namespace
