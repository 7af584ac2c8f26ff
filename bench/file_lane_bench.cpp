// File bytes per second over a file lane on loopback: 256 MB in 64 KiB fileChunk messages,
// host to device (the host's paced, sealed sends, one awaited message at a time, as a
// transfer sends them) and device to host (the host's receive loop), beside the bare system
// doing the same work: two threads on blocking loopback sockets, one framing and sealing the
// same chunks with the same engine and writing them, the other reading, opening and decoding
// them. The ratio of each direction to the bare copy is printed.
// One iteration each: a transfer is long enough to measure on its own.

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "bench/bench_loopback.h"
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
constexpr std::size_t kTotal = 256u * 1024 * 1024;
constexpr std::size_t kChunks = kTotal / kChunk;
// The process runs with the host program's allocator settings (see host/app/main.cpp).
[[maybe_unused]] const bool kAllocatorTuned = ProcessMemory::keepFreedBuffersForReuse();

using tavrel::bench::waitFor;

// Bytes per second of the last run of each, for the ratios printed at the end.
double gHostToDevice = 0;
double gDeviceToHost = 0;
double gBare = 0;

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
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
    // The road the session takes: the lane gives each message up.
    callbacks.onFileLaneMessage = [this](HostClientID, TavrelMessage&& message) {
      if (const auto* chunk = message.getIf<msg::FileChunk>()) hostReceived += chunk->bytes.size();
    };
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
  const Bytes payload(kChunk, 0x5a);
  for (std::size_t i = 0; i < kChunks; ++i) {
    // Named, not temporaries in the co_await expression: g++ 12 destroys those twice.
    TavrelMessage message = msg::FileChunk{transfer, i * kChunk, payload};
    Task<bool> send = service->sendFileLaneMessage(id, std::move(message));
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

void BM_FileLaneHostToDevice(benchmark::State& state) {
  LaneRig rig;
  if (!rig.connect()) {
    state.SkipWithError("lane did not open");
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  bench::runTransfers(
      state, kTotal,
      [&](std::atomic<bool>* failed, std::atomic<bool>* finished) {
        rig.deviceReceived = 0;
        spawn(*rig.main, sendAll(rig.service, rig.id, failed, finished));
      },
      [&] { return rig.deviceReceived.load(); }, "a lane send failed");
  if (!state.error_occurred()) gHostToDevice = static_cast<double>(kTotal) / secondsSince(start);
}
BENCHMARK(BM_FileLaneHostToDevice)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FileLaneDeviceToHost(benchmark::State& state) {
  LaneRig rig;
  if (!rig.connect()) {
    state.SkipWithError("lane did not open");
    return;
  }
  const Uuid transfer = Uuid::random();
  const Bytes payload(kChunk, 0x5a);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    rig.hostReceived = 0;
    // A window of sends in flight, as a device keeps its socket busy.
    std::atomic<std::size_t> inFlight{0};
    for (std::size_t i = 0; i < kChunks; ++i) {
      while (inFlight.load() >= 16) std::this_thread::yield();
      ++inFlight;
      auto sent = rig.lane->send(msg::FileChunk{transfer, i * kChunk, payload},
                                 [&inFlight](const std::optional<NetError>&) { --inFlight; });
      if (!sent) {
        state.SkipWithError("device send failed");
        return;
      }
    }
    if (!waitFor([&] { return rig.hostReceived.load() >= kTotal; })) {
      state.SkipWithError("transfer stalled");
      return;
    }
    gDeviceToHost = static_cast<double>(kTotal) / secondsSince(start);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_FileLaneDeviceToHost)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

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

void BM_BareSealedCopy(benchmark::State& state) {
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
    const auto start = std::chrono::steady_clock::now();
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
    const double seconds = secondsSince(start);
    sender.join();
    ::close(in);
    if (sendFailed || received != kTotal) {
      ::close(listener);
      return state.SkipWithError("the bare copy fell short");
    }
    gBare = static_cast<double>(kTotal) / seconds;
  }
  ::close(listener);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_BareSealedCopy)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (gBare > 0) {
    if (gHostToDevice > 0) {
      std::printf("file lane host to device %.0f MB/s, bare sealed copy %.0f MB/s, lane / bare = %.2f\n",
                  gHostToDevice / 1e6, gBare / 1e6, gHostToDevice / gBare);
    }
    if (gDeviceToHost > 0) {
      std::printf("file lane device to host %.0f MB/s, bare sealed copy %.0f MB/s, lane / bare = %.2f\n",
                  gDeviceToHost / 1e6, gBare / 1e6, gDeviceToHost / gBare);
    }
  }
  return 0;
}
