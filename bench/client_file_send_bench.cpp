// A file sent to a device over its LAN file lane: 256 MB in 64 KiB chunks through the stream
// the session layer opens (the lane chosen for the client, the 1 MiB acknowledgement window
// moved by the device's fileStatus reports, a copy of each chunk into its message), beside
// the same chunks handed to the lane directly. Both run against one session service with the
// real LAN transport on loopback and a device that confirms every 256 KiB; its other
// neighbours are the tests' stand-ins. One iteration each: a transfer is long enough to
// measure on its own.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include "bench/bench_waits.h"
#include "base/crypto/random.h"
#include "base/task.h"
#include "base/thread_pool.h"
#include "core/protocol/node_key.h"
#include "core/protocol/tavrel_constants.h"
#include "host/session/client_session_handlers.h"
#include "host/session/host_session_service.h"
#include "host/transport/lan_transport_adapter.h"
#include "host/ports/testing/neighbour_bench.h"
#include "host/session/trusted_phone_store.h"
#include "platform/net/linux/asio_socket_factory.h"
#include "platform/storage/user_defaults.h"
#include "platform/system/process_memory.h"
#include "tests/support/temp_dir.h"
#include "tools/tavrel-client/file_lane_client.h"
#include "tools/tavrel-client/tavrel_client.h"

namespace {

using namespace tavrel;

constexpr std::size_t kChunk = static_cast<std::size_t>(TavrelConstants::fileChunkBytesLANLane);
constexpr std::size_t kTotal = 256u * 1024 * 1024;
constexpr std::size_t kChunks = kTotal / kChunk;
constexpr std::uint64_t kConfirmEvery = 256 * 1024;
[[maybe_unused]] const bool kAllocatorTuned = ProcessMemory::keepFreedBuffersForReuse();

using tavrel::bench::waitFor;

// A session service whose LAN transport has one trusted, armed device with an open lane.
struct SessionRig {
  testing::ScopedTavrelHome home;
  ThreadPool pool{4};
  AsioSocketFactory sockets{pool.ioContext()};
  std::unique_ptr<SerialExecutor> main = pool.makeQueue("main");
  std::unique_ptr<SerialExecutor> device = pool.makeQueue("device");
  std::unique_ptr<UserDefaults> defaults = std::make_unique<UserDefaults>();
  testing::NeighbourBench neighbours;
  std::shared_ptr<LANTransportAdapter> lan;
  std::shared_ptr<HostSessionService> service;
  std::shared_ptr<TavrelClient> client;
  std::shared_ptr<FileLaneClient> lane;
  HostClientID id;
  std::atomic<bool> laneOpen{false};
  std::atomic<std::uint64_t> received{0};
  std::uint64_t confirmed = 0;  // on the device queue

  bool connect() {
    neighbours.realHandlers = ClientSessionHandlers::make();
    HostNetworkService::Environment environment;
    environment.queues = &pool;
    environment.sockets = &sockets;
    environment.mainActor = main.get();
    environment.listenHost = "127.0.0.1";
    environment.localMacName = [] { return std::string("Bench Host"); };
    lan = LANTransportAdapter::make(std::move(environment));
    auto secret = crypto::randomSecret(32);
    auto key = NodeKey::fromSecret(*secret);
    if (!key) return false;
    main->sync([&] {
      service = HostSessionService::make({.mainActor = main.get(),
                                          .defaults = defaults.get(),
                                          .lan = lan,
                                          .p2p = neighbours.p2p,
                                          .neighbours = &neighbours,
                                          .queues = &pool});
      service->hostingHooks.machineFingerprint = [] { return std::optional<std::string>("bench-host"); };
      service->trustedPhones().allow(key->endpointID(), "Bench Phone", std::nullopt);
    });
    lan->start();
    if (!waitFor([&] { return lan->service().listenerPort() != 0; })) return false;

    client = TavrelClient::make(*device, sockets, *key);
    ClientCapabilities caps;
    caps.deviceName = "Bench Phone";
    caps.features = ClientFeatures::lanFileLane;
    client->setCapabilities(caps);
    client->setCallbacks({
        .onMessage = [this](const TavrelMessage& message, bool) {
          if (const auto* grant = message.getIf<msg::FileLaneGrant>()) dialLane(*grant);
        },
        .onStateChange = nullptr,
        .onLANPhaseChange = [this](TavrelClient::LANPhase phase) {
          if (phase == TavrelClient::LANPhase::armed) client->send(msg::FileLaneRequest{});
        },
        .onClosed = nullptr,
    });
    client->connect(NetEndpoint{"127.0.0.1", lan->service().listenerPort()});
    if (!waitFor([&] { return laneOpen.load(); }, std::chrono::seconds(20))) return false;
    bool found = false;
    waitFor([&] {
      main->sync([&] {
        for (const auto& peer : service->authorizedClients()) {
          id = peer;
          found = lan->hasOpenFileLane(peer);
        }
      });
      return found;
    }, std::chrono::seconds(10));
    return found;
  }

  void dialLane(const msg::FileLaneGrant& grant) {
    const auto session = client->lanSession();
    if (!session || grant.port == 0) return;
    FileLaneClient::Events events;
    events.onAccepted = [this] { laneOpen = true; };
    events.onMessage = [this](const TavrelMessage& message) {
      const auto* chunk = message.getIf<msg::FileChunk>();
      if (!chunk) return;
      const std::uint64_t now = received += chunk->bytes.size();
      // The device's progress reports move the session's window.
      if (now - confirmed >= kConfirmEvery) {
        confirmed = now;
        client->send(msg::FileStatus{chunk->transferID, FileTransferState::receiving, now, ""});
      }
    };
    auto dialled = FileLaneClient::dial(sockets, *device, NetEndpoint{"127.0.0.1", grant.port}, grant.token,
                                        *session, std::move(events));
    if (dialled) lane = std::move(*dialled);
  }

  ~SessionRig() {
    device->sync([&] {
      if (lane) lane->close();
      lane.reset();
      if (client) client->close();
      client.reset();
    });
    lan->stop();
    main->sync([&] { service.reset(); });
    const std::weak_ptr<LANTransportAdapter> gone = lan;
    lan.reset();
    waitFor([&] { return gone.expired(); }, std::chrono::seconds(5));
  }
};

// Through the session's stream: opened as a sending service opens it, each chunk awaited.
Task<void> sendThroughSession(std::weak_ptr<HostSessionService> service, HostClientID id, std::atomic<bool>* failed,
                              std::atomic<bool>* finished) {
  {
    Task<std::optional<FileSendStream>> opening =
        ClientSessionHandlers::openFileSendStream(service, id, Uuid::random());
    std::optional<FileSendStream> stream = co_await std::move(opening);
    if (!stream || stream->chunkBytes != static_cast<std::int64_t>(kChunk)) {
      *failed = true;
    } else {
      const Bytes payload(kChunk, 0x5a);
      for (std::size_t i = 0; i < kChunks && !*failed; ++i) {
        Task<bool> writing = stream->write(ByteBuffer(Bytes(payload)));
        const bool written = co_await std::move(writing);
        if (!written) *failed = true;
      }
      Task<void> finishing = stream->finish(Bytes(32, 1));
      co_await std::move(finishing);
    }
  }
  *finished = true;
}

// The same chunks straight onto the lane, as the session's stream finally sends them.
Task<void> sendOnLane(std::shared_ptr<LANTransportAdapter> lan, HostClientID id, std::atomic<bool>* failed,
                      std::atomic<bool>* finished) {
  {
    const Uuid transfer = Uuid::random();
    const Bytes payload(kChunk, 0x5a);
    for (std::size_t i = 0; i < kChunks; ++i) {
      TavrelMessage message = msg::FileChunk{transfer, i * kChunk, payload};
      Task<bool> sending = lan->sendFileLaneMessage(id, std::move(message));
      const bool taken = co_await std::move(sending);
      if (!taken) {
        *failed = true;
        break;
      }
    }
    lan.reset();
  }
  *finished = true;
}

template <class Start>
void runTransfer(benchmark::State& state, Start start) {
  SessionRig rig;
  if (!rig.connect()) {
    state.SkipWithError("no armed device with an open lane");
    return;
  }
  bench::runTransfers(
      state, kTotal,
      [&](std::atomic<bool>* failed, std::atomic<bool>* finished) {
        rig.received = 0;
        rig.device->sync([&] { rig.confirmed = 0; });
        spawn(*rig.main, start(rig, failed, finished));
      },
      [&] { return rig.received.load(); }, "a send failed");
}

void BM_FileSendThroughSession(benchmark::State& state) {
  runTransfer(state, [](SessionRig& rig, std::atomic<bool>* failed, std::atomic<bool>* finished) {
    return sendThroughSession(rig.service, rig.id, failed, finished);
  });
}
BENCHMARK(BM_FileSendThroughSession)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FileSendLaneAlone(benchmark::State& state) {
  runTransfer(state, [](SessionRig& rig, std::atomic<bool>* failed, std::atomic<bool>* finished) {
    return sendOnLane(rig.lan, rig.id, failed, finished);
  });
}
BENCHMARK(BM_FileSendLaneAlone)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
