// File bytes per second over a file lane on loopback: 256 MB in 64 KiB fileChunk messages,
// host to device (the host's paced, sealed sends, one awaited message at a time, as a
// transfer sends them) and device to host (the host's receive loop), beside a plain copy of
// the same bytes over one TcpConnection pair. One iteration each: a transfer is long enough
// to measure on its own.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include "bench/bench_waits.h"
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
    callbacks.onMessage = [this](HostClientID, const TavrelMessage& message, bool) {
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
  bench::runTransfers(
      state, kTotal,
      [&](std::atomic<bool>* failed, std::atomic<bool>* finished) {
        rig.deviceReceived = 0;
        spawn(*rig.main, sendAll(rig.service, rig.id, failed, finished));
      },
      [&] { return rig.deviceReceived.load(); }, "a lane send failed");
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
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_FileLaneDeviceToHost)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same bytes over a plain TcpConnection pair: no framing, sealing or pacing.
void BM_PlainTcpCopy(benchmark::State& state) {
  ThreadPool pool{4};
  AsioSocketFactory sockets{pool.ioContext()};
  auto sender = pool.makeQueue("sender");
  auto receiver = pool.makeQueue("receiver");
  TcpListener::Options options;
  options.host = "127.0.0.1";
  auto listener = sockets.listen(options);
  if (!listener) {
    state.SkipWithError("no listener");
    return;
  }
  std::atomic<std::size_t> received{0};
  std::shared_ptr<TcpConnection> accepted;
  std::function<void()> readMore;
  (*listener)->setNewConnectionHandler([&](std::shared_ptr<TcpConnection> connection) {
    accepted = std::move(connection);
    accepted->start(*receiver);
    readMore = [&] {
      accepted->receive(1, 1 << 20, [&](ByteBuffer bytes, bool complete, const std::optional<NetError>& error) {
        received += bytes.size();
        if (!complete && !error) readMore();
      });
    };
    readMore();
  });
  (*listener)->start(*receiver);
  auto dial = sockets.dial(NetEndpoint{"127.0.0.1", (*listener)->port()});
  dial->start(*sender);
  const ByteBuffer payload(Bytes(kChunk, 0x5a));
  for (auto _ : state) {
    received = 0;
    std::atomic<std::size_t> inFlight{0};
    for (std::size_t i = 0; i < kChunks; ++i) {
      while (inFlight.load() >= 16) std::this_thread::yield();
      ++inFlight;
      dial->send(payload, [&inFlight](const std::optional<NetError>&) { --inFlight; });
    }
    if (!waitFor([&] { return received.load() >= kTotal; })) {
      state.SkipWithError("copy stalled");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
  dial->cancel();
  (*listener)->cancel();
  sender->sync([&] { accepted.reset(); });
}
BENCHMARK(BM_PlainTcpCopy)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
