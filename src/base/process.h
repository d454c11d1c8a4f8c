#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace base {

// Attached to the error of a program that ran and exited unsuccessfully.
struct ExitStatus {
  int code;
};

struct RunOptions {
  // Written to the program's standard input, which is then closed; this is
  // how a secret reaches a program without appearing in its arguments.
  std::string stdinData;
};

struct RunOutput {
  // Standard output and standard error, interleaved as the program wrote them.
  std::string output;
  // Empty on exit status 0. Otherwise: "exit status N" (with ExitStatus
  // attached), the context's error when the program was killed because the
  // context ended, or why the program could not be started.
  std::optional<Error> error;
};

// Runs `program` directly (never through a shell) with `args`, capturing its
// combined output. The program is killed when `ctx` ends. On Windows it runs
// with a hidden window and CREATE_NO_WINDOW.
RunOutput runProcess(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                     const RunOptions& opts = {});

// The command runner seam: tests replace it with a fake.
using CommandRunner = std::function<RunOutput(const Context&, const std::string&, const std::vector<std::string>&)>;

// A runner that calls runProcess.
CommandRunner execRunner();

// The program name as error texts show it.
std::string quoteProgram(const std::string& program);

}  // namespace base
