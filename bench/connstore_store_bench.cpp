// Put into a store of 1,000 connections, beside what the same bytes cost
// to encode and to write and sync on their own.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/fs.h"
#include "base/random.h"
#include "connstore/store.h"
#include "ratio_reporter.h"
#include "support/temp_dir.h"

namespace {

std::vector<vpnconn::Connection> connections(int n) {
  std::vector<vpnconn::Connection> out;
  for (int i = 0; i < n; ++i) {
    vpnconn::Connection c;
    c.ID = vpnconn::NewID().value();
    c.Name = "Connection " + std::to_string(i);
    c.Type = i % 2 == 0 ? "sstp" : "openvpn";
    c.Managed = true;
    c.Server = "vpn" + std::to_string(i) + ".example.com";
    c.Username = "user" + std::to_string(i);
    if (c.Type == "openvpn") {
      c.Name = "conn-" + std::to_string(i);
      c.OpenVPN = vpnconn::OpenVPNOptions{"udp", {{c.Server, 1194, "udp"}}, true, "crypt", {"AES-256-GCM"}, {}};
    }
    out.push_back(std::move(c));
  }
  return out;
}

void BM_StorePut1000(benchmark::State& state) {
  testsupport::TempDir scratch;
  const auto conns = connections(1000);
  const auto file = scratch / "connections.json";
  {
    std::ofstream out(file, std::ios::binary);
    out << connstore::encodeStoreFile(conns).value();
  }
  auto store = connstore::OpenStore(file.string(), nullptr);
  if (!store) {
    state.SkipWithError(store.error().message().c_str());
    return;
  }
  vpnconn::Connection c = conns[500];
  std::int64_t i = 0;
  for (auto _ : state) {
    c.Username = "user-" + std::to_string(i++);
    if (!(*store)->Put(c)) state.SkipWithError("put failed");
  }
  state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(file));
}
BENCHMARK(BM_StorePut1000)->Unit(benchmark::kMillisecond);

void BM_Encode1000(benchmark::State& state) {
  const auto conns = connections(1000);
  for (auto _ : state) {
    auto data = connstore::encodeStoreFile(conns);
    benchmark::DoNotOptimize(data);
  }
}
BENCHMARK(BM_Encode1000)->Unit(benchmark::kMillisecond);

void BM_BareWriteSync1000(benchmark::State& state) {
  testsupport::TempDir scratch;
  const std::string data = connstore::encodeStoreFile(connections(1000)).value();
  const std::string path = (scratch / "bare.json").string();
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()) || ::fsync(fd) != 0) {
      state.SkipWithError("write failed");
    }
    ::close(fd);
  }
  state.counters["file_bytes"] = static_cast<double>(data.size());
}
BENCHMARK(BM_BareWriteSync1000)->Unit(benchmark::kMillisecond);

}  // namespace

TELVIX_BENCHMARK_MAIN()
