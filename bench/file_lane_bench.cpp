// File bytes per second over a file lane on loopback: 1 GiB in 64 KiB fileChunk messages,
// host to device (the host's paced, sealed sends, one awaited message at a time, as a
// transfer sends them) and device to host (the host's receive loop, handing each chunk on as
// the session takes it), beside the bare system doing the same work: two threads on blocking
// loopback sockets, one framing and sealing the same chunks with the same engine and writing
// them, the other reading, opening and decoding them. The device seals its chunks as the bare
// sender does, straight from the file's bytes.
//
// One iteration each: a transfer is long enough to measure on its own. The three run in turn,
// three rounds of them, so that each ratio compares runs that met the same load; each
// direction's ratio to the bare copy of its round is printed as min / median / max, with the
// CPU seconds per GB of each side (sender and receiver together, all in this process).

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_loopback.h"
#include "bench/bench_process_cpu.h"
#include "bench/bench_waits.h"
#include "core/protocol/lan_file_lane_framing.h"
#include "base/task.h"
#include "base/thread_pool.h"
#include "core/protocol/tavrel_constants.h"
#include "host/transport/host_network_service.h"
#include "platform/system/process_memory.h"
#include "platform/net/linux/asio_socket_factory.h"
#include "tools/tavrel-client/file_lane_client.h"
#include "tools/tavrel-client/lan_session_pair.h"

namespace {

using namespace tavrel;

constexpr std::size_t kChunk = static_cast<std::size_t>(TavrelConstants::fileChunkBytesLANLane);
constexpr std::size_t kTotal = 1024u * 1024 * 1024;
constexpr std::size_t kChunks = kTotal / kChunk;
// The process runs with the host program's allocator settings (see host/app/main.cpp).
[[maybe_unused]] const bool kAllocatorTuned = ProcessMemory::keepFreedBuffersForReuse();

using tavrel::bench::waitFor;

constexpr int kRounds = 3;

// What one run measured.
struct Figures {
  double rate = 0;      // bytes per second
  double cpuPerGB = 0;  // process CPU seconds per GB carried
};
// Each round's figures, for the ratios printed at the end.
std::array<Figures, kRounds> gHostToDevice{}, gDeviceToHost{}, gBare{};

// Measures from its making to finish().
struct Stopwatch {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  double cpuStart = bench::processCpuSeconds();
  Figures finish(std::size_t bytes) const {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = bench::processCpuSeconds() - cpuStart;
    return {static_cast<double>(bytes) / seconds, cpu / (static_cast<double>(bytes) / 1e9)};
  }
};

void report(benchmark::State& state, const Figures& figures) {
  state.counters["cpu_s_per_GB"] = figures.cpuPerGB;
}

// A host with one armed client and an accepted lane, everything on a real thread pool.
struct LaneRig {
  ThreadPool pool{4};
  AsioSocketFactory sockets{pool.ioContext()};
  std::unique_ptr<SerialExecutor> main = pool.makeQueue("main");
  std::unique_ptr<SerialExecutor> device = pool.makeQueue("device");
  std::shared_ptr<HostNetworkService> service;
  std::shared_ptr<TcpConnection> control;
  std::shared_ptr<FileLaneClient> lane;
  HostClientID id;
  std::atomic<bool> ready{false};
  std::atomic<bool> accepted{false};
  std::atomic<std::size_t> hostReceived{0};
  std::atomic<std::size_t> deviceReceived{0};

  bool connect() {
    HostNetworkService::Environment environment;
    environment.queues = &pool;
    environment.sockets = &sockets;
    environment.mainActor = main.get();
    environment.listenHost = "127.0.0.1";
    environment.localMacName = [] { return std::string("Bench Host"); };
    service = HostNetworkService::make(std::move(environment));
    HostNetworkService::Callbacks callbacks;
    callbacks.allocateClientID = [this]() -> std::optional<HostClientID> {
      id = HostClientID{Uuid::random()};
      return id;
    };
    callbacks.onControlReady = [this](HostClientID) { ready = true; };
    // The road the session takes: chunks come with their bytes where they were opened.
    callbacks.onFileLaneChunk = [this](HostClientID, SharedFileChunk&& chunk) { hostReceived += chunk.bytes.size(); };
    service->setCallbacks(std::move(callbacks));
    service->start();
    if (!waitFor([&] { return service->listenerPort() != 0; })) return false;

    control = sockets.dial(NetEndpoint{"127.0.0.1", service->listenerPort()});
    control->start(*device);
    if (!waitFor([&] { return ready.load(); })) return false;
    auto keys = makeLANSessionPair();
    if (!keys) return false;
    service->sendLANSessionAccept(id, keys->macEphPublic, Bytes(64, 1), keys->host);
    service->armLANSession(id);

    std::atomic<bool> granted{false};
    std::optional<HostNetworkService::FileLaneTicket> ticket;
    service->grantFileLane(id).onSettled(*main, [&](std::optional<HostNetworkService::FileLaneTicket> answer) {
      ticket = std::move(answer);
      granted = true;
    });
    if (!waitFor([&] { return granted.load(); }) || !ticket) return false;
    FileLaneClient::Events events;
    events.onAccepted = [this] { accepted = true; };
    events.onMessage = [this](const TavrelMessage& message) {
      if (const auto* chunk = message.getIf<msg::FileChunk>()) deviceReceived += chunk->bytes.size();
    };
    auto dialled = FileLaneClient::dial(sockets, *device, NetEndpoint{"127.0.0.1", ticket->port},
                                        ticket->token, *keys->device, std::move(events));
    if (!dialled) return false;
    lane = std::move(*dialled);
    return waitFor([&] { return accepted.load() && service->fileLane(id) != nullptr; });
  }

  ~LaneRig() {
    lane.reset();
    control.reset();
    // A handler running on the pool may hold the service a moment longer; it must be gone
    // (with its queues) before the pool is.
    const std::weak_ptr<HostNetworkService> gone = service;
    service.reset();
    waitFor([&] { return gone.expired(); }, std::chrono::seconds(5));
    device.reset();
    main.reset();
  }
};

Task<void> sendChunks(std::shared_ptr<HostNetworkService> service, HostClientID id, std::atomic<bool>* failed) {
  const Uuid transfer = Uuid::random();
  // As the session hands over what it read of the file: a buffer of its own, sealed from there.
  const ByteBuffer payload(Bytes(kChunk, 0x5a));
  for (std::size_t i = 0; i < kChunks; ++i) {
    // Named, not a temporary in the co_await expression: g++ 12 destroys those twice.
    Task<bool> send = service->sendFileLaneChunk(id, transfer, i * kChunk, payload);
    const bool taken = co_await std::move(send);
    if (!taken) {
      *failed = true;
      co_return;
    }
  }
}

// Sets `finished` as its last step: the rig may go only after that, since the task holds the service.
Task<void> sendAll(std::shared_ptr<HostNetworkService> service, HostClientID id, std::atomic<bool>* failed,
                   std::atomic<bool>* finished) {
  {
    // Named, and gone (with the service it holds) before the flag is set.
    Task<void> chunks = sendChunks(std::move(service), id, failed);
    co_await std::move(chunks);
  }
  *finished = true;
}

void BM_FileLaneHostToDevice(benchmark::State& state, int round) {
  LaneRig rig;
  if (!rig.connect()) {
    state.SkipWithError("lane did not open");
    return;
  }
  const Stopwatch watch;
  bench::runTransfers(
      state, kTotal,
      [&](std::atomic<bool>* failed, std::atomic<bool>* finished) {
        rig.deviceReceived = 0;
        spawn(*rig.main, sendAll(rig.service, rig.id, failed, finished));
      },
      [&] { return rig.deviceReceived.load(); }, "a lane send failed");
  if (state.error_occurred()) return;
  gHostToDevice[round] = watch.finish(kTotal);
  report(state, gHostToDevice[round]);
}

void BM_FileLaneDeviceToHost(benchmark::State& state, int round) {
  LaneRig rig;
  if (!rig.connect()) {
    state.SkipWithError("lane did not open");
    return;
  }
  const Uuid transfer = Uuid::random();
  const Bytes payload(kChunk, 0x5a);
  for (auto _ : state) {
    const Stopwatch watch;
    rig.hostReceived = 0;
    // A window of 16 chunks in flight, as a device keeps its socket busy. Sends complete in
    // order, so every fourth chunk's completion tells how far the connection took them: the
    // device wakes for a quarter of its chunks, nearer the bare sender, which never waits for one.
    std::atomic<std::size_t> taken{0};
    for (std::size_t i = 0; i < kChunks; ++i) {
      while (i - taken.load() >= 16) std::this_thread::yield();
      TcpConnection::SendCompletion done;
      if (i % 4 == 3 || i + 1 == kChunks) done = [&taken, i](const std::optional<NetError>&) { taken = i + 1; };
      auto sent = rig.lane->sendChunk(transfer, i * kChunk, ByteView(payload), std::move(done));
      if (!sent) {
        state.SkipWithError("device send failed");
        return;
      }
    }
    if (!waitFor([&] { return rig.hostReceived.load() >= kTotal; })) {
      state.SkipWithError("transfer stalled");
      return;
    }
    gDeviceToHost[round] = watch.finish(kTotal);
    report(state, gDeviceToHost[round]);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

// The bare system: the same frames of the same chunks, sealed and opened by the same engine,
// over one loopback connection of plain blocking sockets, a thread at each end.
bool writeAll(int socket, const std::uint8_t* bytes, std::size_t count) {
  while (count > 0) {
    const ssize_t sent = ::send(socket, bytes, count, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes += sent;
    count -= static_cast<std::size_t>(sent);
  }
  return true;
}

bool readAll(int socket, std::uint8_t* bytes, std::size_t count) {
  while (count > 0) {
    const ssize_t got = ::recv(socket, bytes, count, 0);
    if (got <= 0) return false;
    bytes += got;
    count -= static_cast<std::size_t>(got);
  }
  return true;
}

void BM_BareSealedCopy(benchmark::State& state, int round) {
  const Bytes secret(32, 0x11);
  const Bytes token(LANFileLaneCrypto::tokenByteCount, 0x22);
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = bench::loopback(0);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listener);
    return state.SkipWithError("no loopback listener");
  }
  const Uuid transfer = Uuid::random();
  const Bytes payload(kChunk, 0x5a);
  for (auto _ : state) {
    auto sealing = LANFileLaneCrypto::make(ByteView(secret), ByteView(token));
    auto opening = LANFileLaneCrypto::make(ByteView(secret), ByteView(token));
    if (!sealing || !opening) return state.SkipWithError("no lane keys");
    const Stopwatch watch;
    std::atomic<bool> sendFailed{false};
    std::thread sender([&] {
      const int out = ::socket(AF_INET, SOCK_STREAM, 0);
      if (::connect(out, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        sendFailed = true;
        ::close(out);
        return;
      }
      for (std::size_t i = 0; i < kChunks; ++i) {
        auto frame = LANFileLaneFraming::chunkFrame(transfer, i * kChunk, ByteView(payload), **sealing,
                                                    LANFileLaneFraming::Direction::clientToHost);
        if (!frame || !writeAll(out, frame->view().data(), frame->size())) {
          sendFailed = true;
          break;
        }
      }
      ::close(out);
    });
    const int in = ::accept(listener, nullptr, nullptr);
    std::size_t received = 0;
    std::vector<std::uint8_t> body;
    for (std::uint8_t prefix[4]; received < kTotal && readAll(in, prefix, sizeof prefix);) {
      const std::uint32_t size = static_cast<std::uint32_t>(prefix[0]) | static_cast<std::uint32_t>(prefix[1]) << 8 |
                                 static_cast<std::uint32_t>(prefix[2]) << 16 | static_cast<std::uint32_t>(prefix[3]) << 24;
      body.resize(size);
      if (!readAll(in, body.data(), size)) break;
      auto message = LANFileLaneFraming::message(ByteView(body), **opening, LANFileLaneFraming::Direction::clientToHost);
      const auto* chunk = message ? message->getIf<msg::FileChunk>() : nullptr;
      if (!chunk) break;
      received += chunk->bytes.size();
    }
    const Figures figures = watch.finish(kTotal);
    sender.join();
    ::close(in);
    if (sendFailed || received != kTotal) {
      ::close(listener);
      return state.SkipWithError("the bare copy fell short");
    }
    gBare[round] = figures;
    report(state, figures);
  }
  ::close(listener);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

// min / median / max of three figures.
std::string spread(std::array<double, kRounds> values) {
  std::sort(values.begin(), values.end());
  char text[64];
  std::snprintf(text, sizeof text, "%.2f / %.2f / %.2f", values[0], values[1], values[2]);
  return text;
}

void printDirection(const char* name, const std::array<Figures, kRounds>& lane) {
  std::array<double, kRounds> ratios{}, rates{}, bareRates{}, cpu{}, bareCpu{};
  for (int i = 0; i < kRounds; ++i) {
    if (lane[i].rate <= 0 || gBare[i].rate <= 0) return;
    ratios[i] = lane[i].rate / gBare[i].rate;
    rates[i] = lane[i].rate / 1e6;
    bareRates[i] = gBare[i].rate / 1e6;
    cpu[i] = lane[i].cpuPerGB;
    bareCpu[i] = gBare[i].cpuPerGB;
  }
  std::printf("file lane %s: lane / bare = %s (min / median / max, goal 0.80)\n", name, spread(ratios).c_str());
  std::printf("  MB/s lane %s, bare %s; CPU s/GB lane %s, bare %s\n", spread(rates).c_str(),
              spread(bareRates).c_str(), spread(cpu).c_str(), spread(bareCpu).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (int round = 0; round < kRounds; ++round) {
    const std::string suffix = "/round:" + std::to_string(round + 1);
    for (auto* run : {benchmark::RegisterBenchmark(("BM_FileLaneHostToDevice" + suffix).c_str(),
                                                   BM_FileLaneHostToDevice, round),
                      benchmark::RegisterBenchmark(("BM_FileLaneDeviceToHost" + suffix).c_str(),
                                                   BM_FileLaneDeviceToHost, round),
                      benchmark::RegisterBenchmark(("BM_BareSealedCopy" + suffix).c_str(), BM_BareSealedCopy, round)}) {
      run->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printDirection("host to device", gHostToDevice);
  printDirection("device to host", gDeviceToHost);
  return 0;
}
