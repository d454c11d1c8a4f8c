#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vpnconn/provisioner.h"

namespace vpnconn::testing {

inline const base::Time kApplied{1767225600, 0, 0};  // 2026-01-01T00:00:00Z

inline Connection managed(std::string type, std::string name = "Office") {
  Connection c;
  c.Name = std::move(name);
  c.Type = std::move(type);
  c.Managed = true;
  c.Server = "vpn.example.com";
  if (c.Type == TypeWireGuard) {
    c.WireGuard = WireGuardOptions{};
    c.WireGuard->Addresses = {"10.0.0.2/32"};
    c.WireGuard->PeerPublicKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  }
  return c;
}

inline Connection imported(std::string type, std::string name = "Office") {
  Connection c;
  c.Name = std::move(name);
  c.Type = std::move(type);
  return c;
}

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

// The field paths of a FieldErrors error, or nothing.
inline std::vector<std::string> fieldsOf(const base::Error& err) {
  std::vector<std::string> out;
  if (const auto* fe = err.as<FieldErrors>()) {
    for (const auto& e : fe->errors) out.push_back(e.Field);
  }
  return out;
}

}  // namespace vpnconn::testing
