#pragma once

// Linux only, as root: the console program (telvix -cli) beside the real
// helper service, both in a network namespace the test made.

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// The helper serves its default socket in a private mount namespace (the
// machine's /run/telvix is not touched) and allows user 4242, who runs
// `telvix -cli` watching the profile "Office" with the network lock on,
// checking every second. The profile is up while `dir`/up exists (a
// stand-in nmcli). Both end with the object.
class ConsoleBesideHelper {
 public:
  // `nsPath`: a /run/netns path. `env`: more variables for the program
  // ("NAME=value"), laid over the defaults above.
  ConsoleBesideHelper(std::filesystem::path dir, std::string nsPath, std::vector<std::string> env = {});
  ~ConsoleBesideHelper();
  ConsoleBesideHelper(const ConsoleBesideHelper&) = delete;
  ConsoleBesideHelper& operator=(const ConsoleBesideHelper&) = delete;

  // Whether the set-up (helper install, folders) went through; why not.
  const std::string& setupError() const { return setupError_; }

  void vpnUp(bool up) const;
  std::string output() const;     // the program's standard output and error
  std::string helperLog() const;  // the service's standard error (its log)
  // Waits until the program printed `text` (false after `limit`).
  bool waitForOutput(const std::string& text, std::chrono::seconds limit) const;

 private:
  std::filesystem::path dir_;
  bool madeRunDir_ = false;
  std::string setupError_;
  std::thread runner_;
};

}  // namespace testsupport
