// The least a polling watchdog can do: start a status command once per
// interval, read its output through a pipe and wait for it, nothing else.
// The whole-process drill sets telvix's checks beside this, so that both
// run the command at the same pace: on a virtual machine a process that
// sleeps a second between runs pays far more per run (caches, page tables
// and scheduling all cold) than one running it back to back.
// Plain POSIX on purpose: it must not share code with what it measures.
// Usage: poll_floor INTERVAL_MS COUNT PROGRAM [ARGS...]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace {

bool runOnce(char** argv) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  if (rc != 0) {
    std::fprintf(stderr, "poll_floor: %s: %s\n", argv[0], std::strerror(rc));
    close(out[0]);
    return false;
  }
  char buf[8192];
  for (;;) {
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: poll_floor INTERVAL_MS COUNT PROGRAM [ARGS...]\n");
    return 2;
  }
  const long intervalMs = std::atol(argv[1]);
  const long count = std::atol(argv[2]);
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (long i = 0; i < count; ++i) {
    if (i > 0) {
      next.tv_nsec += (intervalMs % 1000) * 1000000L;
      next.tv_sec += intervalMs / 1000 + next.tv_nsec / 1000000000L;
      next.tv_nsec %= 1000000000L;
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
      }
    }
    if (!runOnce(argv + 3)) return 1;
  }
  return 0;
}
