#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/process.h"

namespace testsupport {

// A command runner that records every run and answers it, for the code
// that starts outside programs (status drivers, discovery, provisioners).
// Two ways to answer, for two kinds of test:
// - by command line ("prog a b", on/onOutput): the code may run its
//   commands in any order or more than once (status checks, listings);
// - in order (answer): the test scripts a conversation, one answer per run
//   whatever it runs, and checks what was run through calls().
// An answer by command line comes first. A run that neither covers gets
// what `otherwise` says: by default the failure of a missing program, so a
// test of a status check cannot pass on a command it never expected; the
// provisioner tests, which script only the runs whose output matters, take
// Succeed (no output, exit status 0).
class FakeRunner {
 public:
  enum class Otherwise { NotFound, Succeed };

  struct Call {
    std::string program;
    std::vector<std::string> args;
    std::string stdinData;
    bool hadDeadline = false;
  };
  struct Answer {
    std::string output;
    std::optional<base::Error> error;
  };

  explicit FakeRunner(Otherwise otherwise = Otherwise::NotFound) : otherwise_(otherwise) {}
  FakeRunner(const FakeRunner&) = delete;
  FakeRunner& operator=(const FakeRunner&) = delete;

  void on(const std::string& commandLine, base::RunOutput out) {
    std::lock_guard lock(mu_);
    byLine_[commandLine] = std::move(out);
  }
  void onOutput(const std::string& commandLine, std::string output) { on(commandLine, {std::move(output), {}}); }
  void answer(Answer a) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(a));
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  // Converts to base::CommandRunner and to runners that also take
  // base::RunOptions (standard input); valid while the FakeRunner lives.
  class Runner {
   public:
    explicit Runner(FakeRunner* f) : f_(f) {}
    base::RunOutput operator()(const base::Context& ctx, const std::string& program,
                               const std::vector<std::string>& args) const {
      return f_->run(ctx, program, args, {});
    }
    base::RunOutput operator()(const base::Context& ctx, const std::string& program,
                               const std::vector<std::string>& args, const base::RunOptions& opts) const {
      return f_->run(ctx, program, args, opts);
    }

   private:
    FakeRunner* f_;
  };
  Runner runner() { return Runner(this); }

 private:
  base::RunOutput run(const base::Context& ctx, const std::string& program, const std::vector<std::string>& args,
                      const base::RunOptions& opts) {
    std::string line = program;
    for (const auto& a : args) line += " " + a;
    std::lock_guard lock(mu_);
    calls_.push_back({program, args, opts.stdinData, ctx.deadline().has_value()});
    if (auto it = byLine_.find(line); it != byLine_.end()) return it->second;
    if (!script_.empty()) {
      base::RunOutput out{script_.front().output, script_.front().error};
      script_.erase(script_.begin());
      return out;
    }
    if (otherwise_ == Otherwise::Succeed) return {};
    return base::RunOutput{"", base::Error("exec: \"" + program + "\": not found")};
  }

  const Otherwise otherwise_;
  mutable std::mutex mu_;
  std::map<std::string, base::RunOutput> byLine_;
  std::vector<Answer> script_;
  std::vector<Call> calls_;
};

}  // namespace testsupport
