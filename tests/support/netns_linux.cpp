#include "support/netns_linux.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testsupport {

base::RunOutput sh(const std::string& cmd, std::chrono::seconds limit) {
  return base::runProcess(base::Context::background().withTimeout(limit), "/bin/sh", {"-c", cmd});
}

::testing::AssertionResult runningAsRoot() {
  if (::geteuid() == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "this test makes network namespaces and needs root: run the netns lane "
                                          "(./dev test) as root";
}

namespace {

std::string unshareFor(const Unshare& more) {
  const int flags = CLONE_NEWNET | (more.mounts || more.sysfs ? CLONE_NEWNS : 0);
  if (::unshare(flags) != 0) return "error: unshare: " + std::string(std::strerror(errno));
  if (flags & CLONE_NEWNS) {
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "error: private mounts";
  }
  if (more.sysfs) {
    if (::umount2("/sys", MNT_DETACH) != 0 && errno != EINVAL) return "error: umount /sys";
    if (::mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) return "error: mount sysfs";
  }
  return {};
}

}  // namespace

std::string inFreshNamespaces(const std::function<std::string()>& body, Unshare more) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "error: pipe";
  const pid_t pid = ::fork();
  if (pid < 0) return "error: fork";
  if (pid == 0) {
    ::close(fds[0]);
    std::string out = unshareFor(more);
    if (out.empty()) out = body();
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return "error: waitpid";
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "error: the child ended with status " + std::to_string(status) + " after answering \"" + out + "\"";
  }
  return out;
}

pid_t spawnInNamespace(const std::string& nsPath, const std::vector<std::string>& argv, const std::string& stderrFile) {
  // Everything the child needs is made before the fork: a child of a
  // threaded process only makes system calls.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int nsfd = ::open(nsPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0) ::_exit(100);
    const int err = ::open(stderrFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (err >= 0) ::dup2(err, 2);
    ::execv(args[0], args.data());
    ::_exit(101);
  }
  return pid;
}

}  // namespace testsupport
