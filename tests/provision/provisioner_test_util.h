#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "provision/provisioner.h"
#include "vpnconn/connection_builders.h"

namespace provision::testing {

using vpnconn::testing::fieldsOf;
using vpnconn::testing::imported;
using vpnconn::testing::kApplied;
using vpnconn::testing::managed;

// One program run as the fake runner saw it.
struct Run {
  std::string program;
  std::vector<std::string> args;
  std::string stdinData;
};

// A CommandRunner that records every run and answers from a script (or
// success with no output).
class FakeRunner {
 public:
  struct Answer {
    std::string output;
    std::optional<base::Error> error;
  };

  void answer(Answer a) { answers_.push_back(std::move(a)); }
  std::vector<Run> runs() const {
    std::lock_guard lock(mu_);
    return runs_;
  }

  CommandRunner runner() {
    return [this](const base::Context&, const std::string& program, const std::vector<std::string>& args,
                  const base::RunOptions& opts) {
      std::lock_guard lock(mu_);
      runs_.push_back({program, args, opts.stdinData});
      base::RunOutput out;
      if (!answers_.empty()) {
        out.output = answers_.front().output;
        out.error = answers_.front().error;
        answers_.erase(answers_.begin());
      }
      return out;
    };
  }

 private:
  mutable std::mutex mu_;
  std::vector<Run> runs_;
  std::vector<Answer> answers_;
};

inline base::Error exitStatus(int code) {
  return base::Error::withDetail("exit status " + std::to_string(code), base::ExitStatus{code});
}

}  // namespace provision::testing
