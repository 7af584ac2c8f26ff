// A large file dropped from a phone onto this computer: the reference client sends it to the
// host program over the encrypted file lane on loopback, and the host writes it, hashes it,
// syncs it and puts it in the download folder; beside it, the same bytes copied over a plain
// loopback TCP connection into a file written in the same pieces, sent to the disk as it
// grows and synced, named and its folder synced as the host does. The ratio of the two rates is printed ("file lane / plain
// TCP"; the goal is 0.8 or more). Beside the rates, the CPU seconds per GB each side spent (the
// host program's for the drop, this process's for the plain copy's two ends): on a shared
// machine the rates swing with the load far more than the work done does.
//
// 1 GB by default; `file_drop_bench --bytes=N` (or TAVREL_FILE_DROP_BYTES) for another size.
// One iteration each: a transfer is long enough to measure on its own.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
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
double gLaneRate = 0;
double gPlainRate = 0;
double gLaneHostCPU = 0;
double gPlainCPU = 0;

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

void BM_FileDropOverTheFileLane(benchmark::State& state) {
  const fs::path& dir = folder().path();
  const fs::path& file = payload(dir);
  const auto home = dir / "home";
  tavrel::testing::HostProgram host(home, dir);
  const auto port = host.port();
  if (!port) return state.SkipWithError("the host program did not listen");
  const auto identity = dir / "identity";
  {
    tavrel::testing::ClientProgram pairing(dir / "pair.out", {"127.0.0.1", std::to_string(*port), "--identity",
                                                      identity.string(), "--pair", "--name", "Bench Phone",
                                                      "--seconds", "30"});
    if (!pairing.shows("pairing code ") || !host.outShows("Code: ")) return state.SkipWithError("no pairing");
    host.type("a");
    if (pairing.exitCode() != std::optional<int>(0)) return state.SkipWithError("pairing failed");
  }
  waitUntilSettled(host);
  for (auto _ : state) {
    fs::remove_all(home / "Downloads");
    tavrel::testing::ClientProgram phone(dir / "phone.out", {"127.0.0.1", std::to_string(*port), "--identity",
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
    gLaneRate = static_cast<double>(gBytes) / seconds;
    gLaneHostCPU = hostCPU * 1e9 / static_cast<double>(gBytes);
    state.counters["host_cpu_s_per_GB"] = gLaneHostCPU;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(gBytes) * state.iterations());
  fs::remove_all(home / "Downloads");
}
BENCHMARK(BM_FileDropOverTheFileLane)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();

// The bare system doing what the host does with the same bytes: one loopback TCP connection,
// the receiver writing what arrives into a file in pieces of the lane's chunk size (as the host
// writes each chunk), sending it to the disk as it grows in the host's steps (every MiB
// written, as the host's write batches), syncing it, naming it and syncing its folder.
void BM_PlainLoopbackTCPToDisk(benchmark::State& state) {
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
    gPlainRate = static_cast<double>(gBytes) / seconds;
    gPlainCPU = cpu * 1e9 / static_cast<double>(gBytes);
    state.counters["cpu_s_per_GB"] = gPlainCPU;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(gBytes) * state.iterations());
}
BENCHMARK(BM_PlainLoopbackTCPToDisk)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> kept;
  if (const char* bytes = std::getenv("TAVREL_FILE_DROP_BYTES"); bytes && *bytes) gBytes = std::strtoull(bytes, nullptr, 10);
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--bytes=", 8) == 0) {
      gBytes = std::strtoull(argv[i] + 8, nullptr, 10);
    } else {
      kept.push_back(argv[i]);
    }
  }
  if (gBytes == 0) gBytes = 1'000'000'000;
  int keptCount = static_cast<int>(kept.size());
  benchmark::Initialize(&keptCount, kept.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (gLaneRate > 0 && gPlainRate > 0) {
    std::printf("file drop of %llu bytes: file lane %.0f MB/s, plain TCP to disk %.0f MB/s, file lane / plain TCP = %.2f "
                "(goal 0.8 or more)\n",
                static_cast<unsigned long long>(gBytes), gLaneRate / 1e6, gPlainRate / 1e6, gLaneRate / gPlainRate);
    std::printf("CPU seconds per GB: the host program for the drop %.2f, the plain copy's two ends %.2f\n", gLaneHostCPU,
                gPlainCPU);
  }
  return 0;
}
