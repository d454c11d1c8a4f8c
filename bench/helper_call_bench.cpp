// Round trips of the helper client against an in-process helper on a Unix
// socket, beside a raw line echo over the same transport (also one
// connection per line), with p50 and p99 per round trip.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "helper/client.h"
#include "helper/dialer.h"
#include "ratio_reporter.h"

namespace {

// Answers every connection: reads one line, writes `reply` (or the line
// itself when `echo`), closes.
class LineServer {
 public:
  LineServer(std::string reply, bool echo) : reply_(std::move(reply)), echo_(echo) {
    path_ = (std::filesystem::temp_directory_path() /
             ("telvix-bench-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++) + ".sock"))
                .string();
    ::unlink(path_.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = address(path_);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 128) != 0) std::abort();
    thread_ = std::thread([this] { loop(); });
  }
  ~LineServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

  static sockaddr_un address(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    return addr;
  }

 private:
  void loop() {
    std::string line;
    char buf[4096];
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      line.clear();
      for (;;) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
        if (line.find('\n') != std::string::npos) break;
      }
      const std::string& out = echo_ ? line : reply_;
      (void)!::send(c, out.data(), out.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  static inline std::atomic<int> counter_{0};
  std::string reply_;
  bool echo_;
  std::string path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void reportPercentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void BM_ClientCall(benchmark::State& state) {
  LineServer server(R"({"v":1,"ok":true,"version":"1.0.40"})"
                    "\n",
                    false);
  helper::Client client(std::make_shared<helper::UnixSocketDialer>(server.path(), std::to_string(::getuid())));
  const auto ctx = base::Context::background();
  std::vector<double> us;
  us.reserve(100000);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto r = client.Version(ctx);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  reportPercentiles(state, us);
}
BENCHMARK(BM_ClientCall)->Iterations(5000)->UseRealTime();

void BM_RawLineEcho(benchmark::State& state) {
  LineServer server("", true);
  const sockaddr_un addr = LineServer::address(server.path());
  const std::string line = R"({"v":1,"op":"version"})"
                           "\n";
  std::vector<double> us;
  us.reserve(100000);
  char buf[4096];
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) state.SkipWithError("connect");
    (void)!::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    std::size_t got = 0;
    while (got < line.size()) {
      const ssize_t n = ::recv(fd, buf + got, sizeof buf - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  reportPercentiles(state, us);
}
BENCHMARK(BM_RawLineEcho)->Iterations(5000)->UseRealTime();

}  // namespace

TELVIX_BENCHMARK_MAIN()
