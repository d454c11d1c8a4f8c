/*
 * Provides a runner that calls runProcess with default options, and quotes program names without
 * escaping anything.
 */
#include "base/process.h"

namespace base {

CommandRunner execRunner() {
  return [](const Context& ctx, const std::string& program, const std::vector<std::string>& args) {
    return runProcess(ctx, program, args);
  };
}

std::string quoteProgram(const std::string& program) { return "\"" + program + "\""; }

}  // namespace base
