#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/process.h"
#include "monitor/adapters.h"
#include "monitor/system_view.h"
#include "monitor/service_manager.h"

namespace testsupport {

// Services by name, answered as told; records every query.
class FakeServiceManager final : public monitor::ServiceManager {
 public:
  std::map<std::string, monitor::ServiceState> states;  // missing: NotInstalled
  std::vector<std::string> names;                       // what List walks, in order
  std::optional<base::Error> queryError;
  std::optional<base::Error> listError;
  std::vector<std::string> queried;

  base::Result<monitor::ServiceState> Query(const base::Context&, const std::string& name) override {
    queried.push_back(name);
    if (queryError) return base::fail(*queryError);
    auto it = states.find(name);
    return it == states.end() ? monitor::ServiceState::NotInstalled : it->second;
  }
  base::Result<std::vector<std::string>> List(const base::Context&, const std::string& prefix) override {
    if (listError) return base::fail(*listError);
    std::vector<std::string> out;
    for (const auto& n : names) {
      const std::size_t cut = monitor::foldedPrefixLength(n, prefix);
      if (cut != std::string::npos && n.size() > cut) out.push_back(n.substr(cut));
    }
    return out;
  }
};

class FakeAdapterList final : public monitor::AdapterList {
 public:
  std::vector<monitor::Adapter> adapters;
  std::optional<base::Error> error;
  int calls = 0;

  base::Result<std::vector<monitor::Adapter>> List() override {
    ++calls;
    if (error) return base::fail(*error);
    return adapters;
  }
};

// A command runner that answers by the joined command line ("prog a b")
// and records every call; unknown commands fail like a missing program.
class FakeRunner {
 public:
  struct Call {
    std::string program;
    std::vector<std::string> args;
    bool hadDeadline = false;
  };

  void on(const std::string& commandLine, base::RunOutput out) {
    std::lock_guard lock(mu_);
    answers_[commandLine] = std::move(out);
  }
  void onOutput(const std::string& commandLine, std::string output) { on(commandLine, {std::move(output), {}}); }

  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  base::CommandRunner runner() {
    return [this](const base::Context& ctx, const std::string& program, const std::vector<std::string>& args) {
      std::string line = program;
      for (const auto& a : args) line += " " + a;
      std::lock_guard lock(mu_);
      calls_.push_back({program, args, ctx.deadline().has_value()});
      auto it = answers_.find(line);
      if (it == answers_.end()) return base::RunOutput{"", base::Error("exec: \"" + program + "\": not found")};
      return it->second;
    };
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, base::RunOutput> answers_;
  std::vector<Call> calls_;
};

}  // namespace testsupport
