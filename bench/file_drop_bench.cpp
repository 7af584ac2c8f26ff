// A large file dropped from a phone onto this computer: the reference client sends it to the
// host program over the encrypted file lane on loopback, and the host writes it, hashes it,
// syncs it and puts it in the download folder; beside it, the same bytes copied over a plain
// loopback TCP connection into a file written in the same pieces, sent to the disk as it grows
// and synced, named and its folder synced as the host does. The ratio of the two rates is
// printed ("file lane / plain TCP"; the goal is 0.8 or more). Beside the rates, the CPU seconds
// per GB each side spent (the host program's for the drop, this process's for the plain copy's
// two ends): on a shared machine the rates swing with the load far more than the work done does.
//
// The two run in pairs, one straight after the other, so that each ratio compares runs that
// met the same load; with several pairs (`--pairs=N`, 3 by default) the median ratio is the
// figure.
//
// 1 GB by default; `file_drop_bench --bytes=N` (or TAVREL_FILE_DROP_BYTES) for another size.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_process_cpu.h"
#include "core/protocol/tavrel_constants.h"
#include "platform/storage/storage_file.h"
#include "platform/storage/streaming_writeback.h"
#include "tests/e2e/program_runs.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace tavrel;
namespace fs = std::filesystem;

std::uint64_t gBytes = 1'000'000'000;
// Each pair's figures, by pair.
struct PairFigures {
  double laneRate = 0;
  double plainRate = 0;
  double laneHostCPU = 0;
  double plainCPU = 0;
};
std::vector<PairFigures> gPairs;

// The payload, random so no layer can shrink it, written once.
const fs::path& payload(const fs::path& folder) {
  static fs::path file;
  if (!file.empty()) return file;
  file = folder / "payload.bin";
  std::ofstream out(file, std::ios::binary);
  std::mt19937_64 random(80);
  std::vector<std::uint64_t> block(1 << 17);
  for (std::uint64_t written = 0; written < gBytes;) {
    for (auto& word : block) word = random();
    const auto n = std::min<std::uint64_t>(block.size() * 8, gBytes - written);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    written += n;
  }
  return file;
}

// Until the host's start-up work (encoders prepared ahead of a session and the like) is done,
// so that the drop is measured on a settled host as the plain copy runs on a settled machine:
// the host then uses under a tenth of a core for a quarter of a second. At most 30 s.
void waitUntilSettled(const tavrel::testing::HostProgram& host) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  constexpr auto kWindow = std::chrono::milliseconds(250);
  while (std::chrono::steady_clock::now() < deadline) {
    const double before = host.cpuSeconds();
    std::this_thread::sleep_for(kWindow);
    if (host.cpuSeconds() - before < 0.1 * std::chrono::duration<double>(kWindow).count()) return;
  }
}

tavrel::testing::TempDir& folder() {
  static tavrel::testing::TempDir dir;
  return dir;
}

// The host program, started and paired with the bench's phone once for every pair: each drop
// meets the same settled host.
struct PairedHost {
  std::unique_ptr<tavrel::testing::HostProgram> host;
  std::uint16_t port = 0;
  std::string failure;
};

std::unique_ptr<PairedHost> gPaired;

PairedHost& pairedHost() {
  if (gPaired) return *gPaired;
  gPaired = std::make_unique<PairedHost>([] {
    PairedHost made;
    const fs::path& dir = folder().path();
    made.host = std::make_unique<tavrel::testing::HostProgram>(dir / "home", dir);
    const auto port = made.host->port();
    if (!port) {
      made.failure = "the host program did not listen";
      return made;
    }
    made.port = *port;
    tavrel::testing::ClientProgram pairing(dir / "pair.out", {"127.0.0.1", std::to_string(*port), "--identity",
                                                      (dir / "identity").string(), "--pair", "--name",
                                                      "Bench Phone", "--seconds", "30"});
    if (!pairing.shows("pairing code ") || !made.host->outShows("Code: ")) {
      made.failure = "no pairing";
      return made;
    }
    made.host->type("a");
    if (pairing.exitCode() != std::optional<int>(0)) made.failure = "pairing failed";
    return made;
  }());
  return *gPaired;
}

void BM_FileDropOverTheFileLane(benchmark::State& state, std::size_t pair) {
  const fs::path& dir = folder().path();
  const fs::path& file = payload(dir);
  const auto home = dir / "home";
  const auto identity = dir / "identity";
  PairedHost& paired = pairedHost();
  if (!paired.failure.empty()) return state.SkipWithError(paired.failure.c_str());
  tavrel::testing::HostProgram& host = *paired.host;
  const auto port = std::optional<std::uint16_t>(paired.port);
  waitUntilSettled(host);
  for (auto _ : state) {
    fs::remove_all(home / "Downloads");
    tavrel::testing::ClientProgram phone(dir / ("phone" + std::to_string(pair + 1) + ".out"), {"127.0.0.1", std::to_string(*port), "--identity",
                                                     identity.string(), "--handshake", "--send", file.string(),
                                                     "--name", "Bench Phone", "--seconds", "600"});
    // From the offer (the connection and its handshake are not the drop) to the host's answer.
    if (!phone.shows("file offering")) return state.SkipWithError(("no offer: " + phone.out()).c_str());
    const auto start = std::chrono::steady_clock::now();
    const double hostCPUBefore = host.cpuSeconds();
    if (!phone.shows("file saved payload.bin", std::chrono::seconds(600))) {
      return state.SkipWithError(("the drop failed: " + phone.out()).c_str());
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double hostCPU = host.cpuSeconds() - hostCPUBefore;
    const auto code = phone.exitCode(std::chrono::seconds(60));
    if (code != std::optional<int>(0) || fs::file_size(home / "Downloads" / "payload.bin") != gBytes) {
      return state.SkipWithError(("the drop failed: " + phone.out()).c_str());
    }
    state.SetIterationTime(seconds);
    gPairs[pair].laneRate = static_cast<double>(gBytes) / seconds;
    gPairs[pair].laneHostCPU = hostCPU * 1e9 / static_cast<double>(gBytes);
    state.counters["host_cpu_s_per_GB"] = gPairs[pair].laneHostCPU;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(gBytes) * state.iterations());
  fs::remove_all(home / "Downloads");
}

// The bare system doing what the host does with the same bytes: one loopback TCP connection,
// the receiver writing what arrives into a file in pieces of the lane's chunk size (as the host
// writes each chunk), sending it to the disk as it grows in the host's steps (every MiB
// written, as the host's write batches), syncing it, naming it and syncing its folder.
void BM_PlainLoopbackTCPToDisk(benchmark::State& state, std::size_t pair) {
  const fs::path& dir = folder().path();
  const fs::path& file = payload(dir);
  for (auto _ : state) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return state.SkipWithError("no loopback listener");
    }
    const auto start = std::chrono::steady_clock::now();
    const double cpuBefore = bench::processCpuSeconds();
    std::thread sender([&] {
      const int out = ::socket(AF_INET, SOCK_STREAM, 0);
      if (::connect(out, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
      const int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      std::vector<char> buffer(65'536);
      for (ssize_t n; (n = ::read(in, buffer.data(), buffer.size())) > 0;) {
        for (ssize_t sent = 0; sent < n;) {
          const ssize_t m = ::send(out, buffer.data() + sent, static_cast<std::size_t>(n - sent), 0);
          if (m <= 0) break;
          sent += m;
        }
      }
      ::close(in);
      ::close(out);
    });
    const int connection = ::accept(listener, nullptr, nullptr);
    const fs::path part = dir / ".plain.part";
    const fs::path target = dir / "plain.bin";
    auto disk = StorageFile::createNew(part, 0644);
    if (!disk) return state.SkipWithError("no part file");
    StreamingWriteback writeback;
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(TavrelConstants::fileChunkBytesLANLane));
    std::uint64_t received = 0;
    for (bool open = true; open;) {
      std::size_t filled = 0;
      while (filled < buffer.size()) {
        const ssize_t n = ::recv(connection, buffer.data() + filled, buffer.size() - filled, 0);
        if (n <= 0) {
          open = false;
          break;
        }
        filled += static_cast<std::size_t>(n);
      }
      if (filled == 0 || !disk->write(std::span<const std::uint8_t>(buffer.data(), filled))) break;
      received += filled;
      // Sent to the disk as it comes, in the host's steps, as the host does.
      if (received % (1u << 20) == 0 || !open) (void)writeback.grew(*disk, received);
    }
    (void)disk->sync();
    (void)disk->close();
    std::error_code renamed;
    fs::rename(part, target, renamed);
    const int folderFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(folderFd);
    ::close(folderFd);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    sender.join();
    const double cpu = bench::processCpuSeconds() - cpuBefore;
    ::close(connection);
    ::close(listener);
    fs::remove(target);
    if (received != gBytes) return state.SkipWithError("the plain copy fell short");
    state.SetIterationTime(seconds);
    gPairs[pair].plainRate = static_cast<double>(gBytes) / seconds;
    gPairs[pair].plainCPU = cpu * 1e9 / static_cast<double>(gBytes);
    state.counters["cpu_s_per_GB"] = gPairs[pair].plainCPU;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(gBytes) * state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> kept;
  int pairs = 3;
  if (const char* bytes = std::getenv("TAVREL_FILE_DROP_BYTES"); bytes && *bytes) gBytes = std::strtoull(bytes, nullptr, 10);
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--bytes=", 8) == 0) {
      gBytes = std::strtoull(argv[i] + 8, nullptr, 10);
    } else if (std::strncmp(argv[i], "--pairs=", 8) == 0) {
      pairs = std::atoi(argv[i] + 8);
    } else {
      kept.push_back(argv[i]);
    }
  }
  if (gBytes == 0) gBytes = 1'000'000'000;
  if (pairs < 1) pairs = 1;
  // Registered pair by pair, so each drop runs straight before its plain copy.
  gPairs.resize(static_cast<std::size_t>(pairs));
  for (std::size_t pair = 0; pair < gPairs.size(); ++pair) {
    const std::string suffix = "/pair:" + std::to_string(pair + 1);
    benchmark::RegisterBenchmark(("BM_FileDropOverTheFileLane" + suffix).c_str(), BM_FileDropOverTheFileLane, pair)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime();
    benchmark::RegisterBenchmark(("BM_PlainLoopbackTCPToDisk" + suffix).c_str(), BM_PlainLoopbackTCPToDisk, pair)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime();
  }
  int keptCount = static_cast<int>(kept.size());
  benchmark::Initialize(&keptCount, kept.data());
  benchmark::RunSpecifiedBenchmarks();
  std::vector<double> ratios;
  for (std::size_t pair = 0; pair < gPairs.size(); ++pair) {
    const PairFigures& f = gPairs[pair];
    if (f.laneRate <= 0 || f.plainRate <= 0) continue;
    ratios.push_back(f.laneRate / f.plainRate);
    std::printf("pair %zu: file drop of %llu bytes: file lane %.0f MB/s, plain TCP to disk %.0f MB/s, "
                "file lane / plain TCP = %.2f; CPU seconds per GB: the host program for the drop %.2f, the plain "
                "copy's two ends %.2f\n",
                pair + 1, static_cast<unsigned long long>(gBytes), f.laneRate / 1e6, f.plainRate / 1e6, ratios.back(),
                f.laneHostCPU, f.plainCPU);
  }
  benchmark::Shutdown();
  gPaired.reset();
  if (!ratios.empty()) {
    std::ranges::sort(ratios);
    const std::size_t middle = ratios.size() / 2;
    const double median = ratios.size() % 2 ? ratios[middle] : (ratios[middle - 1] + ratios[middle]) / 2;
    std::printf("file lane / plain TCP over %zu pairs: median %.2f, lowest %.2f, highest %.2f (goal 0.8 or more)\n",
                ratios.size(), median, ratios.front(), ratios.back());
  }
  return 0;
}
