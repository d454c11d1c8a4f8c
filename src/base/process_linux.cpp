#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>

#include "base/process.h"

extern char** environ;

namespace base {
namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool makePipe(Fd& r, Fd& w) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return false;
  r.fd = p[0];
  w.fd = p[1];
  return true;
}

// Milliseconds until `deadline`, rounded up so that poll wakes at or after
// it; -1 without one.
int pollTimeout(const std::optional<SteadyTime>& deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), INT_MAX));
}

Error sysError(const std::string& what) {
  return Error(what + ": " + std::strerror(errno));
}

}  // namespace

RunOutput runProcess(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                     const RunOptions& opts) {
  static std::once_flag setUp;
  static sigset_t def;
  std::call_once(setUp, [] {
    // The child starts with every signal at its default, except those this
    // process was started with ignored (nohup's SIGHUP), which it inherits as
    // any program does. Naming the signals also halves the child's work before
    // exec: the spawning threads block every signal, and for a blocked signal
    // outside this set the C library reads the disposition before writing it
    // back (two system calls instead of one on every run).
    sigfillset(&def);
    for (int sig = 1; sig < NSIG; ++sig) {
      struct sigaction sa {};
      if (sigismember(&def, sig) == 1 && ::sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN)
        sigdelset(&def, sig);
    }
    sigaddset(&def, SIGPIPE);
    sigaddset(&def, SIGINT);
    sigaddset(&def, SIGTERM);
    // A program that exits before reading its input must not kill us.
    ::signal(SIGPIPE, SIG_IGN);
  });

  RunOutput res;
  if (auto err = ctx.err()) {
    res.error = *err;
    return res;
  }
  Fd outR, outW, inR, inW, wakeR, wakeW;
  if (!makePipe(outR, outW) || !makePipe(inR, inW) || !makePipe(wakeR, wakeW)) {
    res.error = sysError("create pipe");
    return res;
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inR.fd, 0);
  posix_spawn_file_actions_adddup2(&fa, outW.fd, 1);
  posix_spawn_file_actions_adddup2(&fa, outW.fd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setsigdefault(&attr, &def);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // Its own process group, so that ending it also ends whatever it started
  // (a shell's children would otherwise keep the output pipe open).
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  const bool search = program.find('/') == std::string::npos;
  const int rc = search ? posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), environ)
                        : posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    res.error = Error("exec: " + quoteProgram(program) + ": " + std::strerror(rc));
    return res;
  }
  outW.reset();
  inR.reset();
  if (opts.stdinData.empty())
    inW.reset();
  else
    ::fcntl(inW.fd, F_SETFL, O_NONBLOCK);

  // A cancel writes to the wake pipe; the deadline is poll's own timeout,
  // so a bounded run needs no timer thread.
  const int wakeFd = wakeW.fd;
  auto sub = ctx.onDoneSelfTimed([wakeFd] {
    const char b = 1;
    [[maybe_unused]] auto n = ::write(wakeFd, &b, 1);
  });
  const std::optional<SteadyTime> deadline = ctx.deadline();

  bool killed = false;
  std::size_t written = 0;
  char buf[8192];
  while (outR.fd >= 0) {
    pollfd fds[3] = {{outR.fd, POLLIN, 0}, {wakeR.fd, POLLIN, 0}, {inW.fd, POLLOUT, 0}};
    const nfds_t n = inW.fd >= 0 ? 3 : 2;
    const int ready = ::poll(fds, n, killed ? -1 : pollTimeout(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (((fds[1].revents & POLLIN) || (ready == 0 && ctx.done())) && !killed) {
      ::kill(-pid, SIGKILL);
      killed = true;
    }
    if (n == 3 && fds[2].revents) {
      const ssize_t w = ::write(inW.fd, opts.stdinData.data() + written, opts.stdinData.size() - written);
      if (w > 0) written += static_cast<std::size_t>(w);
      if (w < 0 && errno != EAGAIN && errno != EINTR) inW.reset();
      if (written == opts.stdinData.size()) inW.reset();
    }
    if (fds[0].revents) {
      const ssize_t r = ::read(outR.fd, buf, sizeof buf);
      if (r > 0) {
        res.output.append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        outR.reset();
      }
    }
  }
  inW.reset();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  sub.reset();
  if (killed || (ctx.done() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))) {
    res.error = ctx.err().value_or(ErrCanceled);
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    res.error =
        Error::withDetail("exit status " + std::to_string(WEXITSTATUS(status)), ExitStatus{WEXITSTATUS(status)});
  } else if (WIFSIGNALED(status)) {
    res.error = Error::withDetail(std::string("signal: ") + strsignal(WTERMSIG(status)), ExitStatus{-1});
  }
  return res;
}

}  // namespace base
