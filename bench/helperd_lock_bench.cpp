// Lock engage and release latency of the real service (request sent over
// its socket -> reply, which comes once the kernel has committed the
// table) beside one bare libnftables batch of the same rules; the time to
// put the table back after a flush; the idle service's wake-ups and RSS.
// Runs in a network namespace of its own, so the machine's firewall is
// never touched. Needs root.
#include <nftables/libnftables.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "helperd/lock.h"
#include "helperd/nft_script.h"
#include "helperd/platform.h"
#include "helperd/server.h"
#include "helperd/service.h"
#include "helperd/store.h"
#include "ratio_reporter.h"

namespace {

std::filesystem::path gDir;
std::string gSocket;

// 50 allow-list entries plus the VPN server, as the lock request carries
// them and as the firewall sees them once resolved.
std::string policyJSON() {
  std::string eps = R"({"host":"203.0.113.1","port":1194,"proto":"udp"})";
  for (int i = 0; i < 50; ++i) {
    eps += R"(,{"host":"198.51.100.)" + std::to_string(i + 1) + R"(","port":)" + std::to_string(1000 + i) +
           R"(,"proto":"tcp"})";
  }
  return R"({"endpoints":[)" + eps + R"(],"allowLAN":true,"allowDNS":false,"strict":false})";
}

helperd::LockPlan plan() {
  helperd::LockPlan p;
  p.Endpoints.push_back({*base::parseIPPrefix("203.0.113.1/32"), 1194, "udp"});
  for (int i = 0; i < 50; ++i) {
    p.Endpoints.push_back({*base::parseIPPrefix("198.51.100." + std::to_string(i + 1) + "/32"),
                           static_cast<std::uint16_t>(1000 + i), "tcp"});
  }
  p.AllowLAN = true;
  return p;
}

std::string call(const std::string& line) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, gSocket.data(), gSocket.size());
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string msg = line + "\n";
    (void)!::write(fd, msg.data(), msg.size());
    char buf[1024];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Locks and releases are seconds apart in use; the service's check of its
// own change (a listing, as costly as the change) is left to finish before
// the next timed step instead of competing with it for the two cores.
void settle() {
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
}

void BM_LockEngage(benchmark::State& state) {
  const std::string lock = R"({"v":1,"op":"lock","policy":)" + policyJSON() + "}";
  for (auto _ : state) {
    if (call(lock) != "{\"v\":1,\"ok\":true}\n") state.SkipWithError("lock failed");
    state.PauseTiming();
    call(R"({"v":1,"op":"unlock"})");
    settle();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_LockEngage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Unlock(benchmark::State& state) {
  const std::string lock = R"({"v":1,"op":"lock","policy":)" + policyJSON() + "}";
  for (auto _ : state) {
    state.PauseTiming();
    call(lock);
    settle();
    state.ResumeTiming();
    if (call(R"({"v":1,"op":"unlock"})") != "{\"v\":1,\"ok\":true}\n") state.SkipWithError("unlock failed");
  }
}
BENCHMARK(BM_Unlock)->Unit(benchmark::kMillisecond)->UseRealTime();

// The request round trip alone: a heartbeat does nothing.
void BM_Heartbeat(benchmark::State& state) {
  for (auto _ : state) {
    if (call(R"({"v":1,"op":"heartbeat"})") != "{\"v\":1,\"ok\":true}\n") state.SkipWithError("heartbeat failed");
  }
}
BENCHMARK(BM_Heartbeat)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: the same batch handed to libnftables directly.
void BM_BareBatch(benchmark::State& state) {
  nft_ctx* ctx = nft_ctx_new(NFT_CTX_DEFAULT);
  nft_ctx_buffer_output(ctx);
  nft_ctx_buffer_error(ctx);
  const std::string lock = helperd::NftLockScript(plan());
  const std::string unlock = helperd::NftUnlockScript();
  for (auto _ : state) {
    if (nft_run_cmd_from_buffer(ctx, lock.c_str()) != 0) state.SkipWithError(nft_ctx_get_error_buffer(ctx));
    state.PauseTiming();
    nft_run_cmd_from_buffer(ctx, unlock.c_str());
    settle();
    state.ResumeTiming();
  }
  nft_ctx_free(ctx);
}
BENCHMARK(BM_BareBatch)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareUnlockBatch(benchmark::State& state) {
  nft_ctx* ctx = nft_ctx_new(NFT_CTX_DEFAULT);
  nft_ctx_buffer_output(ctx);
  nft_ctx_buffer_error(ctx);
  const std::string lock = helperd::NftLockScript(plan());
  const std::string unlock = helperd::NftUnlockScript();
  for (auto _ : state) {
    state.PauseTiming();
    nft_run_cmd_from_buffer(ctx, lock.c_str());
    settle();
    state.ResumeTiming();
    nft_run_cmd_from_buffer(ctx, unlock.c_str());
  }
  nft_ctx_free(ctx);
}
BENCHMARK(BM_BareUnlockBatch)->Unit(benchmark::kMillisecond)->UseRealTime();

// Flush the whole ruleset while locked; time until the table is back.
void BM_RestoreAfterFlush(benchmark::State& state) {
  nft_ctx* ctx = nft_ctx_new(NFT_CTX_DEFAULT);
  nft_ctx_buffer_output(ctx);
  nft_ctx_buffer_error(ctx);
  call(R"({"v":1,"op":"lock","policy":)" + policyJSON() + "}");
  for (auto _ : state) {
    nft_run_cmd_from_buffer(ctx, "flush ruleset");
    while (nft_run_cmd_from_buffer(ctx, "list table inet telvix") != 0) {
    }
  }
  call(R"({"v":1,"op":"unlock"})");
  nft_ctx_free(ctx);
}
BENCHMARK(BM_RestoreAfterFlush)->Unit(benchmark::kMillisecond)->UseRealTime();

long threadSwitches() {
  long total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        total += std::stol(line.substr(line.find(':') + 1));
      }
    }
  }
  return total;
}

std::string rss() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return line.substr(6);
  }
  return "?";
}

// The service's threads (accept loop, heartbeat watch, firewall watch)
// over a quiet stretch: wake-ups counted as context switches.
void idleReport(const char* what, std::chrono::seconds span) {
  const long before = threadSwitches();
  std::this_thread::sleep_for(span);
  const long after = threadSwitches();
  // The main thread's own sleep accounts for one switch.
  std::printf("idle %s for %llds: %ld wake-ups besides the measuring thread's own; RSS%s\n", what,
              static_cast<long long>(span.count()), after - before - 1, rss().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "bench_helperd_lock: needs root (a network namespace of its own)\n");
    return 1;
  }
  gDir = std::filesystem::temp_directory_path() / ("telvix-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(gDir);
  gSocket = (gDir / "helper.sock").string();

  auto firewall = helperd::NewPlatformFirewall();
  auto listener = helperd::NewPlatformListener(gSocket);
  if (!firewall || !listener) {
    std::fprintf(stderr, "bench_helperd_lock: cannot set up the service\n");
    return 1;
  }
  auto lock = std::make_shared<helperd::LockManager>(*firewall, helperd::NewFileLockStore(gDir / "lock.json"),
                                                     logging::Logger{});
  auto settings = helperd::NewFileSettingsStore(gDir / "helper.json");
  helperd::Service service(lock, settings, helperd::NewUnsupportedTunnels(), logging::Logger{}, "bench");
  const base::Context ctx = base::Context::background().withCancel();
  std::thread serve([&] { (void)helperd::Serve(ctx, **listener, service, logging::Logger{}); });
  std::thread heartbeats([&] { lock->RunHeartbeatWatch(ctx); });
  std::thread watch([&] { (void)helperd::WatchFirewall(ctx, [&] { lock->RulesetChanged(); }); });

  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  idleReport("unlocked", std::chrono::seconds(5));
  call(R"({"v":1,"op":"lock","policy":)" + policyJSON() + "}");
  // The lock's own change events are handled first.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  idleReport("locked (not strict)", std::chrono::seconds(5));
  call(R"({"v":1,"op":"unlock"})");

  const int rc = runWithRatios(
      argc, argv,
      {{"BM_LockEngage/real_time", "BM_BareBatch/real_time"}, {"BM_Unlock/real_time", "BM_BareUnlockBatch/real_time"}});
  ctx.cancel();
  serve.join();
  heartbeats.join();
  watch.join();
  std::filesystem::remove_all(gDir);
  return rc;
}
