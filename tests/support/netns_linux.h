#pragma once

// Linux only: what the tests that make network namespaces share. They need
// root; the netns lane runs as root, and a run without it has tested
// nothing, so that is a failure, never a skip.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/process.h"

namespace testsupport {

// Runs a command line through /bin/sh; its output, and an error when it
// failed or ran past `limit`.
base::RunOutput sh(const std::string& cmd, std::chrono::seconds limit = std::chrono::seconds(60));

// ASSERT_TRUE(testsupport::runningAsRoot()) first in every such test.
::testing::AssertionResult runningAsRoot();

// What inFreshNamespaces gives the child besides a network namespace of its
// own.
struct Unshare {
  // A mount namespace whose mounts no longer reach the machine's.
  bool mounts = false;
  // /sys mounted afresh, so /sys/class/net shows the new namespace's
  // devices (implies mounts).
  bool sysfs = false;
};

// Runs `body` in a forked child in a fresh network namespace (and what
// `more` asks for); whatever it made there ends with the child. Returns the
// body's answer, or "error: ..." when the namespaces could not be made or
// the child ended without answering.
std::string inFreshNamespaces(const std::function<std::string()>& body, Unshare more = {});

// Starts `argv` (the program first) in the network namespace at `nsPath`
// (a /run/netns path) with its standard error appended to `stderrFile`;
// the child's process id, or -1.
pid_t spawnInNamespace(const std::string& nsPath, const std::vector<std::string>& argv, const std::string& stderrFile);

}  // namespace testsupport
